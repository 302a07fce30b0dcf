#!/usr/bin/python3
"""A browser's reading of table pages, as the HTML reader's differential test
compares it: html5lib (Debian's python3-html5lib) parses each page, and for
every table in document order its own rows and each row's own cells' text
are read by the rule of util::shown_text (backend/util/html/text.hpp): rows
and cells are HTML elements, and an SVG or MathML element is never a block.

    html5lib_rows.py --seed 7 --pages 300    generated pages, one JSON line each:
                                             {"page": ..., "tables": [[[cell, ...], ...], ...]}
                                             or, for a page in another encoding,
                                             {"bytes": base64, "content_type": ..., "encoding": ...,
                                              "tables": ...}
    html5lib_rows.py --folder DIR            every file of DIR (a fuzzer's corpus):
                                             {"file": ..., "tables": ...}
                                             (a template's elements are left out of
                                             html5lib's tree; what html5lib moved
                                             out of one may still differ)

Generated pages hold the shapes federation sites write: cells in wrappers
(font, div, span, b, form), optional tags left out, nested tables, forms,
comments ("<!-->", "<!--->", "--!>"), bogus comments, Office markup, scripts
(one writing "<!--<script>" and a row), style, template rows, select menus,
CR LF and CR line ends, SVG and MathML, "</br>" and "</p>", captions,
column groups (white space before text in one), th cells, text between rows
and references, NUL in text, cells and values, "</>" inside text, SVG and
MathML elements named as rows and cells (in a caption, a cell), and cells
whose name stands after thousands of blanks, options or empty elements.
html5lib keeps a
template's contents where the standard does not, so html5lib reads each page
with its templates taken out; the JSON carries the page as it is.

Every other page is written in an encoding older sites use, said as such sites
say it (ENCODINGS): by a meta, by http-equiv, by the answer's Content-Type or
by a byte-order mark, or said wrongly by a meta that the answer's charset
overrides; or by a meta past the first 1,024 bytes in the head (after a style
sheet), one that byte cuts, or two of them, which html5lib, as a browser,
reads the page again for; or by an XML declaration, which html5lib reads
past as browsers do when a meta in the head corrects it (Shift_JIS said so,
KOI8-R by the meta). A character the encoding has not is written as a
reference, as those sites write it, and a place name in the encoding's own
letters stands in for "Helsinki". html5lib decodes the bytes itself, told
the answer's charset (its default UTF-8, no guessing), and names the
encoding it read them in.

Where html5lib reads the encoding otherwise than browsers do, it is told the
encoding browsers read (BROWSERS_READ), as an answer's charset would tell it:
  - html5lib follows the standard's text, which heeds a meta wherever the
    head's rules take it; browsers heed a meta past the first 1,024 bytes only
    while the tree is still in the head, so none of these: a meta at the
    page's end, word-processor HTML pasted into the body with its meta, a meta
    in a template's contents in the head, a meta after an end tag the head's
    rules ignore (Chromium reads each page as it reads the page without it);
  - html5lib has no reading of "<?xml" in UTF-16 at a page's start, which the
    standard's prescan and browsers read as UTF-16 (and its first meta then
    makes UTF-16 sure, whatever encoding it names).
"""
import base64
import argparse
import json
import os
import random
import re
import sys

import html5lib

UNSHOWN = {"script", "style", "template", "noscript", "iframe", "noembed", "noframes"}
BLOCKS = {
    "address", "article", "aside", "blockquote", "body", "caption", "center", "dd", "details", "dialog", "dir",
    "div", "dl", "dt", "fieldset", "figcaption", "figure", "footer", "form", "h1", "h2", "h3", "h4", "h5", "h6",
    "header", "hgroup", "hr", "html", "legend", "li", "listing", "main", "menu", "nav", "ol", "p", "plaintext",
    "pre", "section", "summary", "table", "tbody", "td", "tfoot", "th", "thead", "tr", "ul", "xmp"}
BLANK = object()


def name_of(element):
    """The element's local name in lower case, and whether it is an HTML element."""
    tag = element.tag
    if not isinstance(tag, str):
        return None, False
    if tag.startswith("{"):
        return tag.split("}", 1)[1].lower(), False
    return tag.lower(), True


def shown_option(select):
    first = selected = None
    for node in select.iter():
        name, _ = name_of(node)
        if node is select or name != "option":
            continue
        if first is None:
            first = node
        if "selected" in node.attrib:
            selected = node
    return selected if selected is not None else first


def shown_text(element):
    pieces = []

    def read(node):
        if node.text:
            pieces.append(node.text)
        for child in node:
            name, html = name_of(child)
            if name is None:
                pass
            elif name in UNSHOWN:
                pass
            elif html and name == "br":
                pieces.append(BLANK)
            elif html and name == "select":
                option = shown_option(child)
                if option is not None:
                    read(option)
            else:
                # An SVG or MathML element of a block's name is no block.
                block = html and name in BLOCKS
                if block:
                    pieces.append(BLANK)
                read(child)
                if block:
                    pieces.append(BLANK)
            if child.tail:
                pieces.append(child.tail)

    read(element)
    text = "".join(" " if piece is BLANK else piece for piece in pieces)
    return re.sub(r"[ \t\n\f\r]+", " ", text).strip(" \t\n\f\r")


def own(node, wanted, stops):
    """The descendants of `node` named `wanted` (HTML), not entering `stops`
    or a template (whose contents are none of the document)."""
    found = []
    for child in node:
        name, html = name_of(child)
        if name is None or (html and name == "template"):
            continue
        if html and name in wanted:
            found.append(child)
        if html and name in stops:
            continue
        found.extend(own(child, wanted, stops))
    return found


def tables_of(page, transport_encoding=None):
    """The tables of a page given as text, or as bytes decoded by html5lib
    (with the answer's charset): the tables, and the encoding read."""
    parser = html5lib.HTMLParser(tree=html5lib.getTreeBuilder("etree"), namespaceHTMLElements=False)
    if isinstance(page, bytes):
        document = parser.parse(page, transport_encoding=transport_encoding, default_encoding="utf-8",
                                useChardet=False)
    else:
        document = parser.parse(page)
    tables = [node for node in document.iter() if name_of(node) == ("table", True)]
    return [[[shown_text(cell) for cell in own(row, {"td", "th"}, {"td", "th", "tr", "table"})]
             for row in own(table, {"tr"}, {"table", "td", "th"})]
            for table in tables], parser.documentEncoding


# ---- pages in other encodings ------------------------------------------------------------------

# (Python's codec, how the page says it: "meta", "http-equiv", "answer", "bom" or "meta, answer"
# for a meta the answer's charset overrides, the label said, a place name in the encoding's letters)
ENCODINGS = [
    ("cp1252", "meta", "windows-1252", "Jyväskylä – Ylöjärvi"),
    ("cp1252", "answer", "windows-1252", "Jyväskylä – Ylöjärvi"),
    ("cp1252", "http-equiv", "ISO-8859-1", "Äänekoski"),
    ("iso8859_15", "meta", "iso-8859-15", "Ærøskøbing €"),
    ("iso8859_2", "answer", "iso-8859-2", "Łódź Dvořák"),
    ("cp1250", "meta", "windows-1250", "Šťastný Łódź"),
    ("cp1251", "answer", "windows-1251", "Москва"),
    ("koi8_r", "http-equiv", "koi8-r", "Петрозаводск"),
    ("utf-16-le", "bom", "utf-16le", "Jyväskylä 🏋"),
    ("utf-16-be", "bom", "utf-16be", "Jyväskylä"),
    ("utf-8", "meta, answer", "utf-8", "Jyväskylä"),
    ("cp1252", "late meta", "windows-1252", "Jyväskylä – Ylöjärvi"),
    ("koi8_r", "late http-equiv", "koi8-r", "Петрозаводск"),
    ("iso8859_2", "split meta", "iso-8859-2", "Łódź Dvořák"),
    ("cp1251", "last meta", "windows-1251", "Москва"),
    ("cp1252", "two late metas", "windows-1252", "Äänekoski"),
    ("utf-8", "pasted body meta", "windows-1252", "Jyväskylä – Ylöjärvi"),
    ("koi8_r", "template meta", "koi8-r", "Петрозаводск"),
    ("cp1252", "meta after a stray end tag", "windows-1252", "Jyväskylä – Ylöjärvi"),
    ("utf-16-le", "utf-16 xml declaration", "windows-1252", "Jyväskylä 🏋"),
    ("utf-16-be", "utf-16 xml declaration", "utf-16", "Jyväskylä"),
    ("koi8_r", "xml declaration, head meta", "koi8-r", "Петрозаводск"),
]

# What browsers read where html5lib reads otherwise (the module's text says why).
BROWSERS_READ = {
    "last meta": "utf-8",
    "pasted body meta": "utf-8",
    "template meta": "utf-8",
    "meta after a stray end tag": "utf-8",
    "utf-16 xml declaration": None,  # the page's own UTF-16
}

# What comes before a late meta: a style sheet as long as sites write, past
# the prescan's 1,024 bytes (or, for a meta the 1,024th byte cuts, up to 10
# bytes before it).
def style_sheet(before, length):
    rule = ".tulos td { padding: 2px 4px; border-bottom: 1px solid #ccc }\n"
    inner = length - before - len("<style></style>")
    return "<style>" + (rule * (inner // len(rule) + 1))[:inner] + "</style>"


def encoded(text, kind):
    """The page's bytes, its answer's Content-Type and the charset html5lib is told."""
    codec, said, label, place = kind
    text = text.replace("Helsinki", place)
    doctype = "<!DOCTYPE html>" if text.startswith("<!DOCTYPE html>") else ""
    # Word processors' conditional comment, which puts a meta after it past
    # the first 1,024 bytes (the prescan's, which takes a meta wherever it stands).
    office = "<!--[if gte mso 9]><xml>" + " " * 1100 + "</xml><![endif]-->"
    if said == "pasted body meta":
        # After the tables, as word processors write a pasted paragraph.
        text += ('<div>%s<meta http-equiv=Content-Type content="text/html; charset=%s"><p class=MsoNormal>%s'
                 '<o:p></o:p></p></div>') % (office, label, place)
    elif said == "template meta":
        declaration = '<template><meta charset="%s"></template>' % label
        text = doctype + style_sheet(len(doctype), 1100) + declaration + text[len(doctype):]
    elif said == "meta after a stray end tag":
        text = doctype + "</div>" + style_sheet(len(doctype) + 6, 1100) + '<meta charset="%s">' % label + \
            text[len(doctype):]
    if said in ("template meta", "meta after a stray end tag"):
        # Read as UTF-8, the page ends in ASCII: html5lib's decoder drops an
        # incomplete sequence at the end of the bytes, which browsers read as U+FFFD.
        text += "\n"
    elif said == "utf-16 xml declaration":
        text = '<?xml version="1.0" encoding="utf-16"?>' + doctype + '<meta charset="%s">' % label + \
            text[len(doctype):]
    elif said == "xml declaration, head meta":
        declaration = '<?xml version="1.0" encoding="shift_jis"?>'
        text = declaration + doctype + style_sheet(len(declaration) + len(doctype), 1300) + \
            '<meta charset="%s">' % label + text[len(doctype):]
    if said in ("late meta", "split meta", "two late metas"):
        declaration = '<meta charset="%s">' % label
        if said == "two late metas":
            declaration += '<meta charset="koi8-r">'
        length = 1014 if said == "split meta" else 1100
        text = doctype + style_sheet(len(doctype), length) + declaration + text[len(doctype):]
    elif said == "late http-equiv":
        declaration = '<meta http-equiv="Content-Type" content="text/html; charset=%s">' % label
        text = doctype + style_sheet(len(doctype), 1100) + declaration + text[len(doctype):]
    elif said == "last meta":
        # At the page's end, after body content: a meta no browser heeds
        # (html5lib heeds it wherever the tree takes it: BROWSERS_READ).
        text += office + '<meta charset="%s">' % label
    if said in ("meta", "http-equiv", "meta, answer"):
        if said == "http-equiv":
            declaration = '<meta http-equiv="Content-Type" content="text/html; charset=%s">' % label
        else:
            declaration = '<meta charset="%s">' % ("windows-1252" if said == "meta, answer" else label)
        # After the doctype, where sites write it (before it, it would make the page quirky).
        text = doctype + declaration + text[len(doctype):]
    if said == "bom":
        data = ("\ufeff" + text).encode(codec)
    else:
        data = text.encode(codec, "xmlcharrefreplace")
    answer = "answer" in said
    told = label if answer else None
    if said in BROWSERS_READ:
        told = BROWSERS_READ[said] or codec.replace("-le", "le").replace("-be", "be")
    return data, "text/html" + ("; charset=" + label if answer else ""), told


# ---- generated pages ---------------------------------------------------------------------------

WORDS = ["Matti", "Meikäläinen", "Liisa", "Nieminen", "Kuopion", "Voima", "Helsinki", "Halli", "82,5", "250",
         "120+", "9.3.2024", "SM", "Jyväskylä", "Ålands", "Tulos", "x", "kg", "—", "Oulu"]
REFERENCES = ["&amp;", "&auml;", "&auml", "&nbsp;", "&#65;", "&#x41;", "&lt;b&gt;", "&copy", "&notit;", "& ",
              "&#13;", "&#10;"]


class Page:
    """A page for the reader and the same page for html5lib (templates out)."""

    def __init__(self):
        self.both = []
        self.html5lib_only = []

    def add(self, text, for_html5lib=None):
        self.both.append(text)
        self.html5lib_only.append(text if for_html5lib is None else for_html5lib)


def generate(rng):
    page = Page()
    add = page.add

    def words(count=None):
        count = rng.randint(1, 3) if count is None else count
        out = []
        for _ in range(count):
            out.append(rng.choice(WORDS))
            if rng.random() < 0.1:
                out.append(rng.choice(REFERENCES))
        return rng.choice([" ", "  ", "\n", " \t"]).join(out)

    def inline_text():
        kind = rng.random()
        if kind < 0.5:
            return words()
        options = [
            lambda: "<b>" + words() + "</b>",
            lambda: "<font face=Arial>" + words(),
            lambda: "<font color=red>" + words() + "</font>",
            lambda: words() + "</br>" + words(),
            lambda: words() + "<br>" + words(),
            lambda: "<span>" + words() + "</span> " + words(),
            lambda: "<![if !vml]><img src=x.png><![endif]>" + words(),
            lambda: "<!--[if gte mso 9]><xml><o:p></o:p></xml><![endif]-->" + words(),
            lambda: words() + "<o:p></o:p>",
            lambda: "<a href='?a=1&copy=2'>" + words(),
            lambda: "<p>" + words() + "<p>" + words(),
            lambda: words() + "</p>",
            lambda: "<div>" + words() + "</div>" + words(),
            lambda: "<select><option>" + words() + "<option selected>" + words() + "</select>",
            lambda: "<select name=s><optgroup label=g><option>" + words() + "</optgroup></select>",
            lambda: "<svg viewBox='0 0 1 1'><title>" + words() + "</title><text>" + words() + "</text></svg>",
            lambda: "<svg><style>p{}</style><p>" + words() + "</svg>",
            lambda: "<math><mi>" + words() + "</mi><mtext>" + words() + "</mtext></math>",
            lambda: "<script>var a = '<td>x</td>';</script>" + words(),
            lambda: "<style>td { color: red }</style>" + words(),
            lambda: "<noscript>" + words() + "</noscript>" + words(),
            lambda: "<s>" + words() + "</s> " + words(),
            lambda: "<i>" + words() + "<b>" + words() + "</i>" + words() + "</b>",
            lambda: "<b>" + words() + "<div>" + words() + "</b>" + words() + "</div>",
            lambda: "<textarea>\n" + words() + "</textarea>",
            lambda: "<pre>\n" + words() + "</pre>",
            lambda: "<ul><li>" + words() + "<li>" + words() + "</ul>",
            lambda: "<input type=text value=v>" + words(),
            lambda: "<form>" + words() + "</form>",
            lambda: "<h3>" + words() + "</h3>",
            lambda: "<title>" + words() + "</title>",
            lambda: words() + "\0" + words(),
            lambda: "<b title='a\0b'>" + words() + "\0</b>",
            lambda: words() + " </> " + words(),
            lambda: "<svg><tr><td>" + words() + "</td></tr><p>" + words(),
            lambda: "<math><td><div>" + words() + "</div></td></math>",
            lambda: "<svg>" + words() + "\0" + words() + "</svg>",
            lambda: rng.choice([" ", "\n", "<br>", "<span></span>"]) * (3000 if rng.random() < 0.2 else 10) + words(),
            lambda: "<select>" + "<option>" * (2500 if rng.random() < 0.2 else 3) + "<option selected>" + words() +
                    "</select>",
        ]
        return rng.choice(options)()

    def comment():
        return rng.choice(["<!-->", "<!--->", "<!-- c --!>", "<!-- -- -->", "<!---->", "<!-- <tr><td>x -->",
                           "<!x>", "<?php echo 1 ?>", "</ x>", "</>", "<![if !vml]>", "<![endif]>",
                           "<!--[if gte mso 9]><xml><x:y/></xml><![endif]-->"])

    def between_rows():
        kind = rng.random()
        if kind < 0.35:
            return rng.choice(["\n", " ", "\n  ", "\n\0\n", "\n</>x", " </> "])
        if kind < 0.6:
            return comment()
        if kind < 0.7:
            return words()
        if kind < 0.78:
            return "<script><!--\ndocument.write('<!--<script>var x;</script><tr><td>Mainos Rivi</td><td>999</td></tr>');\n//--></script>"
        if kind < 0.84:
            return "<style>tr { color: red }</style>"
        if kind < 0.9:
            return "<input type=hidden name=h value=1>"
        return "<div>" + words() + "</div>"

    def cell(tag, close, depth):
        attributes = rng.choice(["", "", " class=c", " colspan=2", " align=right"])
        content = inline_text()
        if depth < 2 and rng.random() < 0.08:
            content += make_table(depth + 1)
        if rng.random() < 0.15:
            content += inline_text()
        return "<" + tag + attributes + ">" + content + ("</" + tag + ">" if close else "")

    def row(cells, header, close_cells, close_row, depth, open_row=True):
        wrapper = rng.choice([None] * 6 + ["font", "div", "span", "b", "form"])
        out = "<tr>" if open_row else ""
        if wrapper:
            out += "<" + wrapper + ">"
        for i in range(cells):
            out += cell("th" if header or (i == 0 and rng.random() < 0.1) else "td", close_cells, depth)
            if rng.random() < 0.1:
                out += between_rows()
        if wrapper and rng.random() < 0.5:
            out += "</" + wrapper + ">"
        if close_row:
            out += "</tr>"
        return out

    def make_table(depth=0):
        out = "<table" + rng.choice(["", " border=1", " class=tulos"]) + ">"
        if rng.random() < 0.2:
            out += "<caption>" + words() + rng.choice(["", "", "<svg><tr><td>" + words() + "</td></tr></svg>",
                                                        "<math><tr><th>" + words() + "</math>"]) + "</caption>"
        if rng.random() < 0.15:
            out += rng.choice(["<colgroup><col><col span=2></colgroup>", "<col width=10>",
                               "<col width=40>\n" + words(), "<colgroup> \0" + words() + "</colgroup>"])
        close_cells = rng.random() < 0.5
        close_rows = rng.random() < 0.6
        explicit_body = rng.random() < 0.4
        columns = rng.randint(1, 5)
        if rng.random() < 0.4:
            out += ("<thead>" if explicit_body else "") + row(columns, True, close_cells, True, depth)
            out += "</thead>" if explicit_body else ""
        if explicit_body:
            out += "<tbody>"
        for r in range(rng.randint(0, 6 if depth else 12)):
            if rng.random() < 0.15:
                out += between_rows()
            open_row = not (close_rows and r > 0 and rng.random() < 0.15)
            out += row(columns, False, close_cells, close_rows, depth, open_row)
        if explicit_body and rng.random() < 0.5:
            out += "</tbody>"
        if rng.random() < 0.1:
            out += words()
        if rng.random() < 0.9:
            out += "</table>"
        return out

    if rng.random() < 0.6:
        add("<!DOCTYPE html>")
    if rng.random() < 0.7:
        add("<html><head><title>" + words() + "</title>")
        if rng.random() < 0.3:
            add("<style>.x { text-decoration: line-through }</style>")
        if rng.random() < 0.3:
            add("<script>if (a < b && c) {}</script>")
        add("</head><body>")
    for _ in range(rng.randint(1, 3)):
        if rng.random() < 0.4:
            add("<h2>" + words() + "</h2>")
        if rng.random() < 0.2:
            add("<form action=/x>")
        table = make_table()
        # A template's rows: part of the page, none of the document.
        if rng.random() < 0.25:
            at = table.find("<tr")
            if at > 0:
                template = "<template><tr><td>{{nimi}}</td><td>999</td></tr></template>"
                page.add(table[:at])
                page.add(template, "")
                table = table[at:]
        add(table)
        if rng.random() < 0.3:
            add("<p>" + words())
    text = "".join(page.both)
    html5lib_text = "".join(page.html5lib_only)
    ends = rng.random()
    if ends < 0.2:
        text, html5lib_text = text.replace("\n", "\r\n"), html5lib_text.replace("\n", "\r\n")
    elif ends < 0.3:
        text, html5lib_text = text.replace("\n", "\r"), html5lib_text.replace("\n", "\r")
    return text, html5lib_text


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--pages", type=int, default=100)
    parser.add_argument("--folder")
    args = parser.parse_args()
    out = sys.stdout
    if args.folder:
        for name in sorted(os.listdir(args.folder)):
            path = os.path.join(args.folder, name)
            if not os.path.isfile(path):
                continue
            with open(path, "rb") as f:
                page = f.read().decode("utf-8", "replace")
            out.write(json.dumps({"file": path, "tables": tables_of(page)[0]}) + "\n")
        return
    rng = random.Random(args.seed)
    for number in range(args.pages):
        page, html5lib_page = generate(rng)
        if number % 2 == 0:
            out.write(json.dumps({"page": page, "tables": tables_of(html5lib_page)[0]}) + "\n")
            continue
        kind = ENCODINGS[number // 2 % len(ENCODINGS)]
        data, content_type, transport = encoded(page, kind)
        html5lib_data = encoded(html5lib_page, kind)[0]
        tables, encoding = tables_of(html5lib_data, transport)
        out.write(json.dumps({"bytes": base64.b64encode(data).decode("ascii"), "content_type": content_type,
                              "encoding": encoding, "tables": tables}) + "\n")


if __name__ == "__main__":
    main()
