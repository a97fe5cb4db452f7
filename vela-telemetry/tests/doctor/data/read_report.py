"""Reads a command report page back with Python's HTML parser: prints the title, the heading and
the text of every preformatted block, as one JSON document."""
import json
import sys
from html.parser import HTMLParser


class Reader(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.stack = []
        self.result = {"title": "", "h1": "", "pre": [], "pre_classes": [], "scripts": [], "stylesheets": []}

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        self.stack.append(tag)
        if tag == "pre":
            self.result["pre"].append("")
            self.result["pre_classes"].append(attrs.get("class", ""))
        if tag == "script":
            self.result["scripts"].append(attrs)
        if tag == "link":
            self.stack.pop()
            self.result["stylesheets"].append(attrs)

    def handle_endtag(self, tag):
        if self.stack and self.stack[-1] == tag:
            self.stack.pop()

    def handle_data(self, data):
        if not self.stack:
            return
        top = self.stack[-1]
        if top == "title":
            self.result["title"] += data
        elif top == "h1":
            self.result["h1"] += data
        elif top == "pre":
            self.result["pre"][-1] += data


reader = Reader()
with open(sys.argv[1], encoding="utf-8") as page:
    reader.feed(page.read())
json.dump(reader.result, sys.stdout)
