"""Reading the locale files of app/i18n as flat key -> text maps, for the checks beside the
generator. Texts keep the file notation; `render` fills in the texts of other keys ({@key}) the way
the generated tables do, leaving parameters and spans as written."""

import json
import os
import re

LINK_RE = re.compile(r"\{@([A-Za-z0-9_.]+)\}")


def flatten(node, prefix=""):
    for name, value in node.items():
        if isinstance(value, dict):
            yield from flatten(value, prefix + name + ".")
        else:
            yield prefix + name, value


def load(locale_dir, stem):
    """The texts of `stem`.json in file order, or None when the file does not exist."""
    path = os.path.join(locale_dir, stem + ".json")
    if not os.path.exists(path):
        return None
    with open(path, encoding="utf-8") as f:
        return dict(flatten(json.load(f)))


def render(texts, key, depth=0):
    if depth > 16:
        raise ValueError(f"{key}: linked texts nest too deeply")
    return LINK_RE.sub(lambda m: render(texts, m.group(1), depth + 1), texts[key])
