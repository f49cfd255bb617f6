"""duvod reads HTTP one way only: raw requests over a socket, each with the status it must
get, the JSON error body of every refusal (those of the HTTP library included), and the
connection closed where the request's end cannot be known; a request hidden in a body
whose length is said twice, or two ways, never runs."""
import json
import os
import socket
import unittest

from duvod_harness import DEADLINE, FolderTest, fresh_base, phrases_in

TOKEN = "tok-of-the-raw-table"


def read_answer(s):
    """(status, headers in lower case, body bytes) of one answer on the socket; None when
    the connection ends before a whole answer."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            return None
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    length = int(headers.get("content-length", "0"))
    while len(rest) < length:
        chunk = s.recv(65536)
        if not chunk:
            break
        rest += chunk
    return status, headers, rest[:length], rest[length:]


def closed_after(s, left):
    """Whether the connection ends with nothing more after the answer (no second answer to
    bytes that were a body)."""
    if left:
        return False
    try:
        return s.recv(65536) == b""
    except ConnectionResetError:
        return True


class RawRequests(FolderTest):
    def setUp(self):
        super().setUp()
        self.directory = self.folder.sub("kb")
        fresh_base(self.directory)
        token_file = os.path.join(self.folder.path, "token")
        with open(token_file, "w") as f:
            f.write(TOKEN + "\n")
        self.server = self.serve(self.directory, "--seed", "4", "--token-file", token_file)
        self.host = "127.0.0.1:%d" % self.server.port

    def send(self, raw):
        s = socket.create_connection(("127.0.0.1", self.server.port), timeout=DEADLINE)
        s.sendall(raw)
        return s

    def start(self):
        s = self.send(self.post("/v1/conversations", b""))
        status, _, body, _ = read_answer(s)
        s.close()
        self.assertEqual(status, 201)
        return json.loads(body)["id"]

    def post(self, path, body, *extra, auth="Bearer " + TOKEN):
        lines = ["POST %s HTTP/1.1" % path, "Host: " + self.host, "Authorization: " + auth,
                 "Content-Type: application/json", "Content-Length: %d" % len(body), *extra]
        return ("\r\n".join(lines) + "\r\n\r\n").encode() + body

    def turns_total(self):
        s = self.send(("GET /metrics HTTP/1.1\r\nHost: %s\r\nAuthorization: Bearer %s\r\n"
                       "Connection: close\r\n\r\n" % (self.host, TOKEN)).encode())
        _, _, body, _ = read_answer(s)
        s.close()
        for line in body.decode().splitlines():
            if line.startswith("duvod_turns_total "):
                return int(line.split()[1])
        raise AssertionError("no duvod_turns_total")

    def test_every_request_is_read_one_way_and_every_refusal_is_json(self):
        live = self.start()
        talk = "/v1/conversations/" + live
        host, auth = "Host: " + self.host, "Authorization: Bearer " + TOKEN
        hello = b'{"line": "Hello there"}'
        smuggled = self.post(talk, b'{"line": "Smuggled line learned"}')
        chunked_smuggled = b"0\r\n\r\n" + smuggled

        def raw(*lines, body=b""):
            return ("\r\n".join(lines) + "\r\n\r\n").encode() + body

        cases = [
            # name, request bytes, status, the connection closed after it
            ("a turn", self.post(talk, hello), 200, False),
            # The length of the body said twice: the second count's bytes would be a
            # request of their own.
            ("two Content-Lengths", raw("POST %s HTTP/1.1" % talk, host, auth,
                                        "Content-Type: application/json", "Content-Length: 0",
                                        "Content-Length: %d" % len(smuggled), body=smuggled),
             400, True),
            ("the same Content-Length twice", raw("POST %s HTTP/1.1" % talk, host, auth,
                                                  "Content-Type: application/json",
                                                  "Content-Length: %d" % len(hello),
                                                  "Content-Length: %d" % len(hello),
                                                  body=hello), 400, True),
            ("Content-Length and Transfer-Encoding",
             raw("POST %s HTTP/1.1" % talk, host, auth, "Content-Type: application/json",
                 "Content-Length: %d" % len(chunked_smuggled), "Transfer-Encoding: chunked",
                 body=chunked_smuggled), 400, True),
            ("a coding besides chunked", raw("POST %s HTTP/1.1" % talk, host, auth,
                                             "Content-Type: application/json",
                                             "Transfer-Encoding: gzip, chunked",
                                             body=b"5\r\nhello\r\n0\r\n\r\n"), 501, True),
            ("identity", raw("POST %s HTTP/1.1" % talk, host, auth,
                             "Content-Type: application/json", "Transfer-Encoding: identity",
                             body=hello), 501, True),
            ("chunked twice", raw("POST %s HTTP/1.1" % talk, host, auth,
                                  "Content-Type: application/json",
                                  "Transfer-Encoding: chunked", "Transfer-Encoding: chunked",
                                  body=b"0\r\n\r\n"), 501, True),
            ("chunked", raw("POST %s HTTP/1.1" % talk, host, auth,
                            "Content-Type: application/json", "Transfer-Encoding: Chunked",
                            body=b"%x\r\n%s\r\n0\r\n\r\n" % (len(hello), hello)), 200, False),
            # Host.
            ("HTTP/1.1 without Host", raw("GET /healthz HTTP/1.1"), 400, True),
            ("two Hosts", raw("GET /healthz HTTP/1.1", host, host), 400, True),
            ("HTTP/1.0 without Host", raw("GET /healthz HTTP/1.0"), 421, True),
            # The absolute form: its authority stands for Host.
            ("absolute form", raw("GET http://%s/v1/base HTTP/1.1" % self.host, host, auth),
             200, False),
            ("absolute form in capitals", raw("GET HTTP://%s/healthz HTTP/1.1" % self.host,
                                              host), 200, False),
            ("absolute form, another host", raw("GET http://evil.example/v1/base HTTP/1.1",
                                                host, auth), 421, True),
            ("absolute form with a user", raw("GET http://me@%s/healthz HTTP/1.1" % self.host,
                                              host), 400, True),
            # The path.
            ("an escaped zero byte", raw("GET /v1/base%00junk HTTP/1.1", host, auth), 400,
             True),
            ("a zero byte", raw("GET /v1/base\0junk HTTP/1.1", host, auth), 400, True),
            ("a bad escape", raw("GET /v1/base%zz HTTP/1.1", host, auth), 400, True),
            ("an escape cut short", raw("GET /v1/base%4 HTTP/1.1", host, auth), 400, True),
            ("an escaped letter", raw("GET /v1/ba%73e HTTP/1.1", host, auth), 200, False),
            ("a blank in the path", raw("GET /v1/base x HTTP/1.1", host, auth), 400, True),
            # The body.
            ("U+0000 in the line", self.post(talk, b'{"line": "Hello\\u0000BYE"}'), 400, False),
            ("a chunked body past 4 KiB",
             raw("POST %s HTTP/1.1" % talk, host, auth, "Content-Type: application/json",
                 "Transfer-Encoding: chunked",
                 body=b"1388\r\n" + b"x" * 5000 + b"\r\n0\r\n\r\n"), 413, True),
            # The token's scheme in any case.
            ("bearer", raw("GET /v1/base HTTP/1.1", host, "Authorization: bearer " + TOKEN),
             200, False),
            ("BEARER", raw("GET /v1/base HTTP/1.1", host, "Authorization: BEARER  " + TOKEN),
             200, False),
            ("bearer, another token", raw("GET /v1/base HTTP/1.1", host,
                                          "Authorization: bearer " + TOKEN + "x"), 401, False),
            # What the HTTP library refuses by itself.
            ("a header line without a colon", raw("GET /healthz HTTP/1.1", host, "Nonsense"),
             400, True),
            ("no HTTP version", raw("GET /healthz"), 400, True),
            ("HTTP/2.0", raw("GET /healthz HTTP/2.0", host), 505, True),
            ("a target of 20,000 bytes", raw("GET /" + "x" * 20000 + " HTTP/1.1", host), 414,
             True),
            ("headers of 20,000 bytes", raw("GET /healthz HTTP/1.1", host, "X-F: " + "f" * 20000),
             431, True),
            ("a length past any number", raw("POST %s HTTP/1.1" % talk, host, auth,
                                             "Content-Type: application/json",
                                             "Content-Length: 99999999999999999999999"), 413,
             True),
            ("a length not a number", raw("POST %s HTTP/1.1" % talk, host, auth,
                                          "Content-Type: application/json",
                                          "Content-Length: 12x", body=hello), 400, True),
            ("a chunk size not a number", raw("POST %s HTTP/1.1" % talk, host, auth,
                                              "Content-Type: application/json",
                                              "Transfer-Encoding: chunked",
                                              body=b"zz\r\nhello\r\n0\r\n\r\n"), 400, True),
        ]
        taken = 0
        for name, request, status, closes in cases:
            with self.subTest(name):
                s = self.send(request)
                try:
                    answer = read_answer(s)
                    self.assertIsNotNone(answer, "no answer")
                    got, headers, body, left = answer
                    self.assertEqual(got, status, body)
                    if status >= 400:
                        self.assertTrue(headers["content-type"].startswith("application/json"),
                                        headers)
                        self.assertIsInstance(json.loads(body)["error"], str)
                    if closes:
                        self.assertEqual(headers.get("connection"), "close")
                        self.assertTrue(closed_after(s, left), "the connection stayed open")
                finally:
                    s.close()
                if status == 200 and request.startswith(b"POST"):
                    taken += 1
        # Only the turns answered 200 reached the base; the conversation goes on.
        self.assertEqual(self.turns_total(), taken)
        s = self.send(self.post(talk, b'{"line": "Still talking"}'))
        self.assertEqual(read_answer(s)[0], 200)
        s.close()
        self.assertEqual(self.server.stop(), 0)
        phrases = phrases_in(self.directory)
        self.assertIn("Hello there", phrases)
        self.assertEqual([p for p in phrases if "Smuggled" in p or "BYE" in p], [])


if __name__ == "__main__":
    unittest.main()
