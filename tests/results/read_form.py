"""Reads a filled competition form back with openpyxl and prints JSON:
the values of rows 1-11 and D82 (formulas as written), whether D7 kept its
border, and the workbook's calculation settings and calcChain presence."""
import json
import re
import sys
import zipfile

import openpyxl

path = sys.argv[1]
book = openpyxl.load_workbook(path)
sheet = book["Kilpailijat"]
cells = {}
for row in sheet.iter_rows(min_row=1, max_row=12, max_col=10):
    for cell in row:
        if cell.value is not None:
            cells[cell.coordinate] = cell.value
cells["D82"] = sheet["D82"].value
with zipfile.ZipFile(path) as archive:
    names = archive.namelist()
    workbook = archive.read("xl/workbook.xml").decode()
    types = archive.read("[Content_Types].xml").decode()
calc = re.search(r"<calcPr[^>]*>", workbook)
print(json.dumps({
    "cells": cells,
    "d7_border": sheet["D7"].border.left.style,
    "d20_border": sheet["D20"].border.left.style,
    "landscape": sheet.page_setup.orientation,
    "calcPr": calc.group(0) if calc else "",
    "calc_chain": "xl/calcChain.xml" in names or "calcChain" in types,
}, default=str))
