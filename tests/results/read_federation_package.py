"""Reads a federation review package back as a person's tools would: the ZIP
with zipfile, the workbook with openpyxl. Prints one JSON summary."""
import io
import json
import sys
import zipfile

import openpyxl


def workbook_summary(data):
    book = openpyxl.load_workbook(io.BytesIO(data))
    sheets = {}
    for sheet in book.worksheets:
        setup = sheet.page_setup
        sheets[sheet.title] = {
            "freeze_panes": sheet.freeze_panes,
            "auto_filter": sheet.auto_filter.ref,
            "fit_to_page": bool(sheet.sheet_properties.pageSetUpPr and sheet.sheet_properties.pageSetUpPr.fitToPage),
            "fit_to_width": setup.fitToWidth,
            "fit_to_height": setup.fitToHeight,
            "orientation": setup.orientation,
            "paper_size": setup.paperSize,
            "print_title_rows": sheet.print_title_rows,
            "header_fill": sheet["A1"].fill.fgColor.rgb,
            "header_bold": sheet["A1"].font.b,
            "widths": {key: dim.width for key, dim in sheet.column_dimensions.items()},
            "row_heights": {str(key): dim.height for key, dim in sheet.row_dimensions.items() if dim.height},
            "body_alignment": [sheet["A2"].alignment.vertical, bool(sheet["A2"].alignment.wrap_text)],
            "rows": [[cell for cell in row] for row in sheet.iter_rows(values_only=True)],
        }
    names = [defined.name for defined in book.defined_names.definedName] if hasattr(book.defined_names, "definedName") else []
    return {"sheet_names": book.sheetnames, "sheets": sheets, "defined_names": names}


def main():
    path = sys.argv[1]
    data = open(path, "rb").read()
    if path.endswith(".xlsx"):
        print(json.dumps(workbook_summary(data), default=str))
        return
    archive = zipfile.ZipFile(io.BytesIO(data))
    summary = {"names": [], "compress_types": [], "texts": {}, "xlsx": None}
    for info in archive.infolist():
        summary["names"].append(info.filename)
        summary["compress_types"].append(info.compress_type)
        content = archive.read(info.filename)
        if info.filename.endswith(".xlsx"):
            summary["xlsx"] = workbook_summary(content)
        else:
            summary["texts"][info.filename] = content.decode("utf-8")
    print(json.dumps(summary, default=str))


main()
