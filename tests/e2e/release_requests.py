#!/usr/bin/env python3
"""The release server's request log, counted: with only the origin, how many
requests it has seen; with FROM and PREFIX, how many from entry FROM on ask
for a path starting with PREFIX.

    release_requests.py ORIGIN [FROM PREFIX]

The server's certificate is the run's own test authority's; the count is of
a loopback server the test started, so it is not verified here.
"""
import json
import ssl
import sys
import urllib.request

origin = sys.argv[1]
log = json.load(urllib.request.urlopen(origin + "/__control/requests",
                                       context=ssl._create_unverified_context(), timeout=30))["requests"]
if len(sys.argv) == 4:
    print(sum(1 for r in log[int(sys.argv[2]):] if r["path"].startswith(sys.argv[3])))
else:
    print(len(log))
