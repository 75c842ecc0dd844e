#!/usr/bin/env python3
"""Checks that a server answers the posts routes as api-example does.

  contract.py URL USER_ID

URL is the server's base (http://127.0.0.1:PORT), USER_ID a user that
exists. Prints one line per check, "ok" or "FAIL", and exits 1 when one
failed. bench/db/contract.sh starts the servers and runs it against each,
so that the Go peer and api-example are held to the same answers before
bench/db/run.sh compares their costs.
"""

import http.client
import json
import re
import sys
from urllib.parse import urlsplit

STAMP = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,5}[1-9])?[+-]\d\d:\d\d$")
SNAKE = re.compile(r"^[a-z][a-z0-9]*(_[a-z0-9]+)*$")
KEYS = ["id", "content", "title", "user_id", "tags", "created_at", "updated_at"]

failed = 0


def check(what, ok, detail=""):
    global failed
    print(f"  {'ok  ' if ok else 'FAIL'} {what}" + ("" if ok else f": {detail}"))
    if not ok:
        failed = 1


class Server:
    def __init__(self, url):
        parts = urlsplit(url)
        self.conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=10)

    def send(self, method, path, body=None, content_type="application/json"):
        headers = {}
        if body is not None:
            if isinstance(body, (dict, list)):
                body = json.dumps(body)
            if isinstance(body, str):
                body = body.encode()
            if content_type is not None:
                headers["Content-Type"] = content_type
        self.conn.request(method, path, body=body, headers=headers)
        r = self.conn.getresponse()
        data = r.read()
        if r.getheader("Connection", "").lower() == "close":
            self.conn.close()
        return r.status, r, data


def parse(data):
    try:
        return json.loads(data)
    except ValueError:
        return None


def error_shape(status, r, data, field=None):
    """The error body: {"error": {"code", "message"}}, "field" on a 422."""
    v = parse(data)
    if not isinstance(v, dict) or list(v) != ["error"] or not isinstance(v["error"], dict):
        return f"body {data[:200]!r}"
    e = v["error"]
    want = ["code", "message"] + (["field"] if status == 422 else [])
    if sorted(e) != sorted(want):
        return f"keys {list(e)}"
    if not isinstance(e["code"], str) or not SNAKE.match(e["code"]):
        return f"code {e['code']!r}"
    if not isinstance(e["message"], str) or not e["message"]:
        return f"message {e['message']!r}"
    if field is not None and e.get("field") != field:
        return f"field {e.get('field')!r}, not {field!r}"
    if not (r.getheader("Content-Type") or "").startswith("application/json"):
        return f"Content-Type {r.getheader('Content-Type')!r}"
    return None


def post_shape(v, want):
    if not isinstance(v, dict) or list(v) != KEYS:
        return f"keys {list(v) if isinstance(v, dict) else v!r}"
    for k, value in want.items():
        if v[k] != value:
            return f"{k} {v[k]!r}, not {value!r}"
    if not isinstance(v["id"], int) or v["id"] <= 0:
        return f"id {v['id']!r}"
    for k in ("created_at", "updated_at"):
        if not isinstance(v[k], str) or not STAMP.match(v[k]):
            return f"{k} {v[k]!r}"
    return None


def main(url, user_id):
    s = Server(url)
    good = {"title": "a title", "content": "some content", "user_id": user_id, "tags": ["a", "b"]}

    def created(what, body, content_type="application/json", want=None):
        status, r, data = s.send("POST", "/v1/posts", body, content_type)
        v = parse(data)
        expect = dict(want if want is not None else body)
        expect.setdefault("tags", [])
        problem = None
        if status != 201:
            problem = f"status {status}, body {data[:200]!r}"
        else:
            problem = post_shape(v, expect)
            if problem is None and r.getheader("Location") != f"/v1/posts/{v['id']}":
                problem = f"Location {r.getheader('Location')!r}"
            if problem is None and not (r.getheader("Content-Type") or "").startswith(
                    "application/json"):
                problem = f"Content-Type {r.getheader('Content-Type')!r}"
        check(f"POST {what}: 201", problem is None, problem)
        return v if problem is None else None

    def refused(what, status_wanted, body, content_type="application/json", field=None,
                code=None, method="POST", path="/v1/posts"):
        status, r, data = s.send(method, path, body, content_type)
        problem = None
        if status != status_wanted:
            problem = f"status {status}, body {data[:200]!r}"
        elif status_wanted != 404 or data.startswith(b"{"):
            problem = error_shape(status, r, data, field)
            if problem is None and code is not None and parse(data)["error"]["code"] != code:
                problem = f"code {parse(data)['error']['code']!r}"
        check(f"{method} {what}: {status_wanted}", problem is None, problem)

    print("POST /v1/posts")
    first = created("with tags", good)
    created("without tags", {k: v for k, v in good.items() if k != "tags"})
    created("with no tags", dict(good, tags=[]))
    created("charset parameter", good, "application/json; charset=utf-8")
    created("keys in another order, spaces around",
            " \n{ \"tags\" : [\"x\"] , \"user_id\":%d,\"content\":\"c\",\"title\":\"t\"}\n" % user_id,
            want={"title": "t", "content": "c", "user_id": user_id, "tags": ["x"]})
    created("text beyond ASCII", dict(good, title="héllo – ✓", tags=["ü"]))
    created("title of 200 bytes", dict(good, title="t" * 200))
    created("content of 10,000 bytes", dict(good, content="c" * 10000))
    created("20 tags of 50 bytes", dict(good, tags=["g" * 50] * 20))
    refused("unknown user_id", 422, dict(good, user_id=2**62), field="user_id", code="unknown_user")
    refused("empty title", 422, dict(good, title=""), field="title")
    refused("no title", 422, {k: v for k, v in good.items() if k != "title"}, field="title")
    refused("title of 201 bytes", 422, dict(good, title="t" * 201), field="title")
    refused("empty content", 422, dict(good, content=""), field="content")
    refused("no content", 422, {k: v for k, v in good.items() if k != "content"}, field="content")
    refused("content of 10,001 bytes", 422, dict(good, content="c" * 10001), field="content")
    refused("21 tags", 422, dict(good, tags=["g"] * 21), field="tags")
    refused("a tag of 51 bytes", 422, dict(good, tags=["g" * 51]), field="tags")
    refused("an empty tag", 422, dict(good, tags=["a", ""]), field="tags")
    refused("not JSON", 400, "title=a")
    refused("an empty body", 400, "")
    refused("a JSON array", 400, [good])
    refused("null", 400, "null")
    refused("text after the object", 400, json.dumps(good) + " {}")
    refused("unknown key", 400, dict(good, extra=1))
    refused("key in another case", 400, {("TITLE" if k == "title" else k): v for k, v in good.items()})
    refused("duplicate key", 400, json.dumps(good)[:-1] + ', "title": "again"}')
    refused("duplicate key, escaped", 400, json.dumps(good)[:-1] + ', "\\u0074itle": "again"}')
    refused("title a number", 400, dict(good, title=5))
    refused("title null", 400, dict(good, title=None))
    refused("user_id a string", 400, dict(good, user_id=str(user_id)))
    refused("user_id a fraction", 400, dict(good, user_id=1.5))
    refused("user_id beyond 64 bits", 400, json.dumps(good).replace(str(user_id), "9" * 20))
    refused("tags a string", 400, dict(good, tags="a"))
    refused("tags holding a number", 400, dict(good, tags=[1]))
    refused("invalid UTF-8", 400, json.dumps(good).encode().replace(b"a title", b"a \xff title"))
    refused("text/plain", 415, good, "text/plain")
    refused("no Content-Type", 415, good, None)
    refused("application/jsonx", 415, good, "application/jsonx")

    print("GET /v1/posts/{id}")
    if first is not None:
        status, r, data = s.send("GET", f"/v1/posts/{first['id']}")
        v = parse(data)
        problem = None if status == 200 else f"status {status}"
        if problem is None:
            problem = post_shape(v, first)
        check("GET a post just created: 200, the same object", problem is None, problem)
        status, _, data = s.send("GET", f"/v1/posts/0{first['id']}")
        check("GET its id with a leading zero: 200", status == 200, f"status {status}")
    for path in ("0", "-1", "+1", "abc", "1x", "", "9223372036854775807", "9223372036854775808",
                 "99999999999999999999"):
        refused(f"/v1/posts/{path}", 404, None, method="GET", path=f"/v1/posts/{path}")
    status, r, _ = s.send("DELETE", "/v1/posts/1")
    check("DELETE /v1/posts/1: 405", status == 405, f"status {status}")
    status, r, _ = s.send("GET", "/v1/posts")
    check("GET /v1/posts: 405", status == 405, f"status {status}")
    return failed


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1], int(sys.argv[2])))
