/* Writes our own competition-form templates (powerlifting "VN" and bench
 * "PP") into the folder given as the only argument: the sheet "Kilpailijat"
 * with the header cells, column titles on row 6, three sample rows (7-9)
 * that a filled form clears, styled competitor rows 7-80, a count of the
 * listed names in D82 and a landscape print set-up. */
#include <stdio.h>
#include <string.h>
#include <xlsxwriter.h>

// Builds one form in memory and returns 0, or 1 on failure. Rows and columns count from 0 here, so
// row 5 is row 6 of the sheet. `headers` must hold at least `columns` entries, and its first six
// must be the same columns in each form, because the widths and the sample rows use fixed indexes.
static int write_form(const char* folder, const char* file, const char* title, const char** headers, int columns) {
  char path[4096];
  snprintf(path, sizeof path, "%s/%s", folder, file);
  lxw_workbook* workbook = workbook_new(path);
  if (!workbook) return 1;
  lxw_worksheet* sheet = workbook_add_worksheet(workbook, "Kilpailijat");
  lxw_format* bold = workbook_add_format(workbook);
  format_set_bold(bold);
  lxw_format* head = workbook_add_format(workbook);
  format_set_bold(head);
  format_set_border(head, LXW_BORDER_THIN);
  format_set_bg_color(head, 0xDDDDDD);
  lxw_format* cell = workbook_add_format(workbook);
  format_set_border(cell, LXW_BORDER_THIN);
  worksheet_write_string(sheet, 0, 0, "Järjestäjä", bold);
  worksheet_write_string(sheet, 0, 4, "Punnitus", bold);
  worksheet_write_string(sheet, 0, 5, "Klo", bold);
  worksheet_write_string(sheet, 1, 0, title, bold);
  worksheet_write_string(sheet, 2, 0, "Paikka", NULL);
  worksheet_write_string(sheet, 3, 0, "Aika", NULL);
  for (int c = 0; c < columns; ++c) {
    worksheet_write_string(sheet, 5, (lxw_col_t)c, headers[c], head);
    // Column 3 (name) gets 30, column 4 (club) 24 and the others 10.
    worksheet_set_column(sheet, (lxw_col_t)c, (lxw_col_t)c, c == 3 ? 30 : (c == 4 ? 24 : 10), NULL);
  }
  // Rows 6 to 79 are sheet rows 7 to 80. Blank cells carry only the border, and COUNTA does not
  // count them. This must come before the samples, since a later write to a cell replaces the
  // earlier one.
  for (int r = 6; r < 80; ++r)
    for (int c = 0; c < columns; ++c) worksheet_write_blank(sheet, (lxw_row_t)r, (lxw_col_t)c, cell);
  const char* names[] = {"Malli Nostaja / 90", "Esimerkki Urheilija / 85", "Testi Henkilö / 01"};
  for (int r = 0; r < 3; ++r) {
    worksheet_write_number(sheet, (lxw_row_t)(6 + r), 0, r + 1, cell);
    worksheet_write_string(sheet, (lxw_row_t)(6 + r), 1, "M", cell);
    worksheet_write_string(sheet, (lxw_row_t)(6 + r), 2, "93", cell);
    worksheet_write_string(sheet, (lxw_row_t)(6 + r), 3, names[r], cell);
    worksheet_write_string(sheet, (lxw_row_t)(6 + r), 4, "Malliseura", cell);
    worksheet_write_number(sheet, (lxw_row_t)(6 + r), 5, 90.5, cell);
  }
  worksheet_write_string(sheet, 81, 2, "Yhteensä", bold);
  // With the three sample names the count is 3. The range must follow the styled rows if their
  // number changes.
  worksheet_write_formula(sheet, 81, 3, "=COUNTA(D7:D80)", bold);
  worksheet_set_landscape(sheet);
  worksheet_set_paper(sheet, 9);
  // One page wide and as many pages high as needed; the title row is repeated on each page.
  worksheet_fit_to_pages(sheet, 1, 0);
  worksheet_repeat_rows(sheet, 5, 5);
  // The file is put together and written only here, so most write errors show up in this result.
  return workbook_close(workbook) == LXW_NO_ERROR ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  // The texts must stay UTF-8, as the library expects. The counts 10 and 8 below are given by hand
  // and must change with these arrays.
  const char* vn[] = {"Arvonta", "Ikäluokka", "Sarja", "Nimi / syntymävuosi", "Seura",
                      "Paino", "Kyykky", "Penkki", "Veto", "Ryhmä"};
  const char* pp[] = {"Arvonta", "Ikäluokka", "Sarja", "Nimi / syntymävuosi", "Seura", "Paino", "Penkki", "Ryhmä"};
  if (write_form(argv[1], "kilp_tarv_lomakkeet_vn.xlsx", "Voimanoston kilpailulomake", vn, 10)) return 1;
  if (write_form(argv[1], "kilp_tarv_lomakkeet_pp.xlsx", "Penkkipunnerruksen kilpailulomake", pp, 8)) return 1;
  return 0;
}
