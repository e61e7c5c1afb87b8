#!/usr/bin/env python3
"""Signs Kestrum upload and removal parameters with the Python standard library.

As a program: KESTRUM_TOKEN=... sign.py APPKEY FILE_PATH [SECONDS_VALID] prints the signed query string.
As a module: sign() and signed_query().
"""

import base64
import hashlib
import hmac
import os
import sys
import time
import urllib.parse


def sign(token: str, appkey: str, file_path: str, date: int) -> str:
    """HMAC-SHA1, keyed with the token, over the base64 of appkey + file_path + date, in lowercase hex."""
    message = f"{appkey}{file_path}{int(date)}".encode("utf-8")
    return hmac.new(token.encode("utf-8"), base64.b64encode(message), hashlib.sha1).hexdigest()


def signed_query(token: str, appkey: str, file_path: str, seconds_valid: int = 600) -> str:
    """The query string appkey=..&date=..&file_path=..&sign=.. for an upload valid that long, or a removal."""
    date = int(time.time()) + seconds_valid
    return urllib.parse.urlencode({
        "appkey": appkey,
        "date": date,
        "file_path": file_path,
        "sign": sign(token, appkey, file_path, date),
    }, quote_via=urllib.parse.quote)


def main(argv):
    token = os.environ.get("KESTRUM_TOKEN")
    if not token:
        print("set KESTRUM_TOKEN to the service token", file=sys.stderr)
        return 3
    if len(argv) not in (3, 4):
        print(f"usage: {argv[0]} APPKEY FILE_PATH [SECONDS_VALID]", file=sys.stderr)
        return 2
    seconds_valid = int(argv[3]) if len(argv) == 4 else 600
    print(signed_query(token, argv[1], argv[2], seconds_valid))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
