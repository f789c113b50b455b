"""The rule for release key ids, the same as the build's
(cmake/ReleaseKey.cmake): exactly 28 printable ASCII characters, neither a
double quote nor a backslash (the id is compiled into a C++ string)."""
import re

KEY_ID_LENGTH = 28
_KEY_ID = re.compile(r'^[\x20-\x7e]{28}$')


def key_id_problem(key_id):
    """None for an id a launcher build can trust, else what is wrong with it."""
    if not _KEY_ID.match(key_id) or '"' in key_id or "\\" in key_id:
        return (f"the key id must be {KEY_ID_LENGTH} printable ASCII characters without quotes or backslashes, "
                f"as the launcher build requires")
    return None
