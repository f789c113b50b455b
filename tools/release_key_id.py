"""The rule for release key ids, the same as the build's
(cmake/ReleaseKey.cmake): exactly 28 printable ASCII characters, neither a
double quote nor a backslash (the id is compiled into a C++ string)."""
import os
import re

KEY_ID_LENGTH = 28
_KEY_ID = re.compile(r'^[\x20-\x7e]{28}$')


def key_id_problem(key_id):
    """None for an id a launcher build can trust, else what is wrong with it."""
    if not _KEY_ID.match(key_id) or '"' in key_id or "\\" in key_id:
        return (f"the key id must be {KEY_ID_LENGTH} printable ASCII characters without quotes or backslashes, "
                f"as the launcher build requires")
    return None


_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEVELOPMENT_PUBLIC_KEY_FILE = os.path.join(_ROOT, "keys", "development", "development-public-key.pem")


def development_key_id():
    """The id of the published development key, as the build sets it."""
    with open(os.path.join(_ROOT, "cmake", "ReleaseKey.cmake"), encoding="utf-8") as f:
        return re.search(r'set\(KALDO_DEVELOPMENT_KEY_ID "([^"]+)"', f.read()).group(1)
