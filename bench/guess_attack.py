#!/usr/bin/env python3
"""One client guessing blindly against a running service, as fast as it can.

Each round issues a captcha (/create) and posts the guess "tttt" for it
(/check), over one keep-alive connection, for DURATION seconds. Prints how
many issues and checks were answered and how many were refused with 429;
"compared" counts the checks the service actually judged.

    bench/guess_attack.py http://127.0.0.1:8080 [DURATION] [BASE_URL]
"""
import http.client
import sys
import time
import urllib.parse


def main():
    target = urllib.parse.urlsplit(sys.argv[1])
    duration = float(sys.argv[2]) if len(sys.argv) > 2 else 60.0
    base = sys.argv[3] if len(sys.argv) > 3 else ""
    conn = http.client.HTTPConnection(target.hostname, target.port, timeout=10)
    counts = {"issued": 0, "issue_429": 0, "compared": 0, "check_429": 0, "released": 0,
              "other": 0}
    retry_after = set()
    body_from = "aHR0cHM6Ly9leGFtcGxlLmNvbS8="  # https://example.com/
    end = time.monotonic() + duration
    while time.monotonic() < end:
        conn.request("GET", base + "/create")
        r = conn.getresponse()
        hash_ = r.read().decode("latin-1")
        if r.status == 429:
            counts["issue_429"] += 1
            retry_after.add(r.getheader("Retry-After"))
            hash_ = "AaCcDdEeFfGgHhJj"  # guess on anyway, against an unknown hash
        elif r.status == 200:
            counts["issued"] += 1
        else:
            counts["other"] += 1
            continue
        form = urllib.parse.urlencode({"hash": hash_, "value": "tttt", "from": body_from})
        conn.request("POST", base + "/check", body=form,
                     headers={"Content-Type": "application/x-www-form-urlencoded"})
        r = conn.getresponse()
        r.read()
        location = r.getheader("Location") or ""
        if r.status == 429:
            counts["check_429"] += 1
            retry_after.add(r.getheader("Retry-After"))
        elif r.status == 302 and "/index?from=" in location:
            counts["compared"] += 1
        elif r.status in (200, 302):
            counts["compared"] += 1
            counts["released"] += 1
        else:
            counts["other"] += 1
    print(" ".join(f"{k}={v}" for k, v in counts.items()),
          "retry_after=" + ",".join(sorted(x for x in retry_after if x)))


if __name__ == "__main__":
    main()
