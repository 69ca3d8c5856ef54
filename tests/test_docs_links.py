"""The link check of `nox -s docs`: it finds links to missing pages and missing anchors, and only those."""

from pathlib import Path

import pytest
from helpers import load_module

check_links = load_module("check_links", Path(__file__).resolve().parent.parent / "docs" / "check_links.py")

PAGES = {
    "index.html": '<a href="guide/page.html#usage">x</a><a href="guide/">y</a><a href="#top">z</a>'
                  '<a id="top"></a><a href="https://example.invalid/none.html">w</a><img src="_static/p.png">',
    "guide/index.html": '<a href="../index.html">up</a>',
    "guide/page.html": '<h2 id="usage">Usage</h2><a href="page.html#usage">self</a><a name="old"></a>'
                       '<a href="page.html#old">named</a><a href="../file.txt">text</a>',
}


@pytest.fixture
def site(tmp_path):
    for name, body in PAGES.items():
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text(f"<html><body>{body}</body></html>", encoding="utf-8")
    (tmp_path / "_static").mkdir()
    (tmp_path / "_static" / "p.png").write_bytes(b"")
    (tmp_path / "file.txt").write_text("")
    return tmp_path


def test_a_sound_site_has_no_broken_links(site):
    assert check_links.broken_links(site) == []


@pytest.mark.parametrize(("link", "reason"), [
    ("guide/missing.html", "no such file"),
    ("guide/page.html#nowhere", "no such anchor"),
    ("#nowhere", "no such anchor"),
    ("missing/", "no such file"),
])
def test_a_broken_link_is_reported(site, link, reason):
    index = site / "index.html"
    index.write_text(index.read_text(encoding="utf-8").replace("</body>", f'<a href="{link}">bad</a></body>'),
                     encoding="utf-8")
    assert check_links.broken_links(site) == [f"index.html: {link} ({reason})"]
