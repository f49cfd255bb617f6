"""duvod's HTTP interface end to end: the real duvod on a free loopback port, every route
and error, and the turns checked against line mode on a copy of the base."""
import contextlib
import json
import os
import resource
import shutil
import signal
import socket
import subprocess
import threading
import time
import unittest

from duvod_harness import (DEADLINE, FolderTest, base_is_sound, corpus_lines, files_of,
                           fresh_base, letters, line_mode, phrases_in, poll, program)


def conversation_lines():
    lines = corpus_lines(24)
    lines.insert(4, "LINK")
    lines.insert(9, "NOLEARN")
    lines.insert(13, "LEARN")
    lines.insert(15, "Caf\u00e9 \"au lait\"?")
    lines += ["PRINT", "NOPRINT", "What is AI?"]
    return lines


def metric(text, name):
    for line in text.splitlines():
        if line.startswith(name + " "):
            return float(line.split()[-1])
    raise AssertionError(name + " not in the metrics")


def figures_of(server):
    """The counts of /metrics that a turn or a conversation changes."""
    text = server.request("GET", "/metrics")[2]
    return {name: metric(text, name) for name in
            ["duvod_turns_total", "duvod_conversations_open", "duvod_turn_seconds_count"]}


class Turns(FolderTest):
    def test_a_conversation_gets_the_answers_and_files_of_line_mode(self):
        served, reference = self.folder.sub("served"), self.folder.sub("reference")
        fresh_base(served)
        shutil.copytree(served, reference, dirs_exist_ok=True)
        lines = conversation_lines()
        expected = line_mode(reference, lines + ["BYE"])

        server = self.serve(served, frozen=True)
        with contextlib.closing(server.connection()) as c:
            conversation = server.start(connection=c)
            answers = []
            for line in lines:
                said = server.say(conversation, line, connection=c)
                self.assertFalse(said["ended"], line)
                answers.append(said["answer"])
            status, _, figures = server.request("GET", "/v1/base", connection=c)
            self.assertEqual(status, 200)
            self.assertEqual(figures["conversations"], 1)
            bye = server.say(conversation, "BYE", connection=c)
        self.assertEqual(bye, {"answer": "BYE.....", "ended": True})
        self.assertEqual(answers + [bye["answer"]], expected)
        # The commands answer nothing, as in line mode.
        self.assertEqual([a for line, a in zip(lines, answers) if line.isupper() and
                          line.isalpha()], ["", "", "", "", ""])
        status, _, after = server.request("GET", "/v1/base")
        self.assertEqual(after["conversations"], 0)
        self.assertEqual(server.stop(), 0)
        self.assertEqual(files_of(served), files_of(reference))
        with open(os.path.join(served, "DUVO4.TST"), "rb") as f:
            saved = [int(n) for n in f.read().split()]
        self.assertEqual(saved, [after["phrases"], after["contexts"], after["successions"]])
        self.assertEqual(after["limit"], 32767)

    def test_conversations_keep_their_own_history_and_bye_ends_only_its_own(self):
        directory = self.folder.sub("kb")
        fresh_base(directory)
        server = self.serve(directory, "--seed", "7")
        alice, bob = server.start(), server.start()
        self.assertNotEqual(alice, bob)
        server.say(alice, "Hello")
        server.say(bob, "NOLEARN")
        server.say(bob, "Something bob says")
        self.assertEqual(server.say(alice, "bye"), {"answer": "BYE.....", "ended": True})
        self.assertEqual(server.request("POST", "/v1/conversations/" + alice,
                                        {"line": "Hello"})[0], 404)
        self.assertFalse(server.say(bob, "Still here")["ended"])
        self.assertEqual(server.stop(), 0)
        # Bob's NOLEARN held for Bob alone; alice's line is learned.
        phrases = phrases_in(directory)
        self.assertIn("Hello", phrases)
        self.assertNotIn("Something bob says", phrases)


class Routes(FolderTest):
    def setUp(self):
        super().setUp()
        self.directory = self.folder.sub("kb")
        fresh_base(self.directory)
        self.server = self.serve(self.directory, "--seed", "1")

    def test_every_error_is_json_with_its_status(self):
        server = self.server
        live = server.start()
        gone = server.start()
        self.assertEqual(server.request("DELETE", "/v1/conversations/" + gone)[0], 204)
        unknown = "0123456789abcdef0123456789abcdef"
        path = "/v1/conversations/"
        cases = [
            # method, path, body, status, Allow
            ("GET", "/nothing", None, 404, None),
            ("GET", "/v1/nothing", None, 404, None),
            ("POST", path + unknown, {"line": "Hello"}, 404, None),
            ("POST", path + gone, {"line": "Hello"}, 404, None),
            ("DELETE", path + gone, None, 404, None),
            ("POST", path + "not-an-id", {"line": "Hello"}, 404, None),
            ("POST", path + live.upper(), {"line": "Hello"}, 404, None),
            ("GET", "/v1/conversations", None, 405, "POST"),
            ("GET", path + live, None, 405, "POST, DELETE"),
            ("PUT", path + live, {"line": "Hello"}, 405, "POST, DELETE"),
            ("POST", "/v1/base", {}, 405, "GET, HEAD"),
            ("DELETE", "/healthz", None, 405, "GET, HEAD"),
            ("POST", "/metrics", None, 405, "GET, HEAD"),
            ("POST", "/", "x", 405, "GET, HEAD"),
            ("POST", path + live, "not json", 400, None),
            ("POST", path + live, "", 400, None),
            ("POST", path + live, '{"line": "unterminated', 400, None),
            ("POST", path + live, {"text": "Hello"}, 400, None),
            ("POST", path + live, ["Hello"], 400, None),
            ("POST", path + live, {"line": 5}, 400, None),
            ("POST", path + live, {"line": None}, 400, None),
            ("POST", path + live, b'{"line": "\xff\xfe"}', 400, None),
            ("POST", path + live, {"line": "x" * 4100}, 413, None),
            ("POST", "/v1/conversations", "y" * 5000, 413, None),
        ]
        for method, where, body, status, allow in cases:
            with self.subTest(method=method, path=where, body=str(body)[:40]):
                got, response, value = server.request(method, where, body)
                self.assertEqual(got, status)
                self.assertIsInstance(value, dict)
                self.assertIsInstance(value["error"], str)
                self.assertEqual(response.getheader("Allow"), allow)
        # None of it touched the live conversation.
        self.assertFalse(server.say(live, "Hello")["ended"])

    def test_a_turn_on_an_ended_or_unknown_conversation_is_no_latency(self):
        server = self.server

        def figures():
            return figures_of(server)

        live, gone = server.start(), server.start()
        self.assertEqual(server.request("DELETE", "/v1/conversations/" + gone)[0], 204)
        ended = server.start()
        self.assertTrue(server.say(ended, "BYE")["ended"])
        before = figures()
        for conversation in [gone, ended, "0123456789abcdef0123456789abcdef"]:
            status, _, _ = server.request("POST", "/v1/conversations/" + conversation,
                                          {"line": "Hello"})
            self.assertEqual(status, 404)
        after = figures()
        self.assertEqual(after, before)
        server.say(live, "Hello")
        self.assertEqual(figures()["duvod_turn_seconds_count"],
                         before["duvod_turn_seconds_count"] + 1)

    def test_the_body_limit_holds_for_a_chunked_body_and_the_header_limit_too(self):
        server = self.server
        live = server.start()
        c = server.connection()
        c.request("POST", "/v1/conversations/" + live,
                  body=iter([b'{"line": "', b"z" * 3000, b"z" * 3000, b'"}']),
                  encode_chunked=True)
        response = c.getresponse()
        response.read()
        c.close()
        self.assertEqual(response.status, 413)
        # Just under 4 KiB is taken.
        said = server.say(live, "w" * 4000)
        self.assertFalse(said["ended"])
        got, _, _ = server.request("GET", "/healthz", headers={"X-Filler": "f" * 9000})
        self.assertEqual(got, 431)
        got, _, _ = server.request("GET", "/healthz", headers={"X-Filler": "f" * 4000})
        self.assertEqual(got, 200)

    def test_base_health_metrics_and_page(self):
        server = self.server
        status, _, figures = server.request("GET", "/v1/base")
        self.assertEqual((status, figures), (200, {"phrases": 1, "contexts": 0, "successions": 0,
                                                    "limit": 32767, "conversations": 0}))
        conversation = server.start()
        for line in ["Hello", "How are you?", "LINK"]:
            server.say(conversation, line)
        server.start()
        status, _, figures = server.request("GET", "/v1/base")
        self.assertEqual(figures["conversations"], 2)
        self.assertGreater(figures["phrases"], 1)

        status, response, text = server.request("GET", "/metrics")
        self.assertEqual(status, 200)
        self.assertTrue(response.getheader("Content-Type").startswith("text/plain"))
        self.assertEqual(metric(text, "duvod_turns_total"), 3)
        self.assertEqual(metric(text, "duvod_conversations_open"), 2)
        self.assertEqual(metric(text, 'duvod_records_used{file="DUVO1.TST"}'), figures["phrases"])
        self.assertEqual(metric(text, 'duvod_records_used{file="DUVO2.TST"}'), figures["contexts"])
        self.assertEqual(metric(text, 'duvod_records_used{file="DUVO3.TST"}'), figures["successions"])
        self.assertEqual(metric(text, "duvod_turn_seconds_count"), 3)
        self.assertEqual(metric(text, 'duvod_turn_seconds_bucket{le="+Inf"}'), 3)
        self.assertGreater(metric(text, "duvod_turn_seconds_sum"), 0)

        self.assertEqual(server.request("GET", "/healthz")[0], 200)
        for path, kind in [("/", "text/html"), ("/duvod.js", "text/javascript"),
                           ("/duvod.css", "text/css")]:
            with self.subTest(path=path):
                status, response, text = server.request("GET", path)
                self.assertEqual(status, 200)
                self.assertTrue(response.getheader("Content-Type").startswith(kind))
                policy = response.getheader("Content-Security-Policy")
                self.assertIn("script-src 'self'", policy)
                self.assertNotIn("unsafe-inline", policy)
                self.assertNotIn("http", text.replace("http-equiv", ""))  # nothing from elsewhere
        status, _, page = server.request("GET", "/")
        self.assertIn('id="transcript"', page)
        self.assertIn('maxlength="150"', page)
        self.assertNotIn("<script>", page)  # no inline script

    def test_connections_are_kept_alive(self):
        server = self.server
        c = server.connection()
        conversation = server.start(connection=c)
        c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE, 1)
        first = c.sock
        for line in ["Hello", "Again", "And again"]:
            server.say(conversation, line, connection=c)
            self.assertIs(c.sock, first)
        self.assertEqual(server.request("GET", "/v1/base", connection=c)[0], 200)
        self.assertIs(c.sock, first)
        c.close()

    def test_a_thousand_slow_connections_keep_no_one_out(self):
        slow = []
        for _ in range(1000):
            s = socket.create_connection(("127.0.0.1", self.server.port), timeout=DEADLINE)
            s.sendall(b"POST /v1/conversations HTTP/1.1\r\n")
            slow.append(s)
        for s in slow[::10]:
            s.sendall(b"X")
        conversation = self.server.start()
        self.assertFalse(self.server.say(conversation, "Hello")["ended"])
        for s in slow:
            s.close()

    def test_a_connection_that_sends_nothing_is_closed(self):
        quiet = socket.create_connection(("127.0.0.1", self.server.port), timeout=DEADLINE)
        half = socket.create_connection(("127.0.0.1", self.server.port), timeout=DEADLINE)
        half.sendall(b"POST /v1/conversations HTTP/1.1\r\nHost: x\r\n")
        for s in (quiet, half):
            # recv gives b"" once duvod has closed it (its timeout is 10 s, ours 60).
            self.assertEqual(s.recv(100), b"")
            s.close()
        self.assertEqual(self.server.request("GET", "/healthz")[0], 200)


class Limits(FolderTest):
    def test_max_conversations(self):
        directory = self.folder.sub("kb")
        fresh_base(directory)
        server = self.serve(directory, "--max-conversations", "2")
        first = server.start()
        server.start()
        status, _, body = server.request("POST", "/v1/conversations")
        self.assertEqual(status, 429)
        self.assertIn("error", body)
        server.say(first, "bye")
        server.start()
        self.assertEqual(server.request("POST", "/v1/conversations")[0], 429)

    def test_an_idle_conversation_ends(self):
        directory = self.folder.sub("kb")
        fresh_base(directory)
        server = self.serve(directory, "--idle-timeout", "1")
        conversation = server.start()
        server.say(conversation, "Hello")
        poll(lambda: server.request("GET", "/v1/base")[2]["conversations"] == 0,
             "the idle conversation to end")
        self.assertEqual(server.request("POST", "/v1/conversations/" + conversation,
                                        {"line": "Hello"})[0], 404)

    def test_the_token(self):
        directory = self.folder.sub("kb")
        fresh_base(directory)
        token_file = os.path.join(self.folder.path, "token")
        with open(token_file, "w") as f:
            f.write("s3cret-token-of-the-test\n")
        server = self.serve(directory, "--token-file", token_file)
        right = {"Authorization": "Bearer s3cret-token-of-the-test"}
        for headers in [{}, {"Authorization": "Bearer s3cret-token-of-the-tesT"},
                        {"Authorization": "Bearer s3cret"},
                        {"Authorization": "Bearer s3cret-token-of-the-test-and-more"},
                        {"Authorization": "s3cret-token-of-the-test"},
                        {"Authorization": "Basic czNjcmV0"}]:
            for method, path in [("POST", "/v1/conversations"), ("GET", "/v1/base"),
                                 ("GET", "/metrics")]:
                with self.subTest(headers=headers, path=path):
                    status, response, body = server.request(method, path, headers=headers)
                    self.assertEqual(status, 401)
                    self.assertIn("error", body)
                    self.assertEqual(response.getheader("WWW-Authenticate"), "Bearer")
        conversation = server.start(headers=right)
        self.assertFalse(server.say(conversation, "Hello", headers=right)["ended"])
        self.assertEqual(server.request("GET", "/metrics", headers=right)[0], 200)
        # The page and the health check ask for none, and the token is never written.
        self.assertEqual(server.request("GET", "/")[0], 200)
        self.assertEqual(server.request("GET", "/healthz")[0], 200)
        self.assertEqual(server.stop(), 0)
        self.assertNotIn("s3cret", server.stderr())

    def test_a_failing_base_answers_503_and_ends_duvod_with_status_1(self):
        """The supervisor restarts duvod once its base has failed; the restart finds every
        turn that was answered 200."""
        directory = self.folder.sub("kb")
        fresh_base(directory)
        largest = max(os.path.getsize(os.path.join(directory, n)) for n in os.listdir(directory))
        limit = largest + 3000

        def small_files():
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

        server = self.serve(directory, preexec=small_files)
        conversation = server.start()
        statuses, answered = [], []
        for n in range(2000):
            line = "A new sentence %s to learn" % letters(n)
            status, _, body = server.request("POST", "/v1/conversations/" + conversation,
                                             {"line": line})
            statuses.append(status)
            if status != 200:
                break
            answered.append(line)
        self.assertEqual(statuses[-1], 503)
        self.assertIn("error", body)
        self.assertTrue(all(s == 200 for s in statuses[:-1]))
        self.assertGreater(len(answered), 0)
        # It ends by itself, with status 1, without waiting for a signal.
        poll(lambda: server.process.poll() is not None, "duvod to end after the failure")
        self.assertEqual(server.exit_status(), 1)
        self.assertIn("duvod: the knowledge base failed", server.stderr())
        again = self.serve(directory)
        self.assertEqual(again.stop(), 0)
        sound, report = base_is_sound(directory)
        self.assertTrue(sound, report)
        self.assertEqual(set(answered) - phrases_in(directory), set())


def text_of(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def exchange(server, method, path, headers, body=b""):
    """(status, response, body bytes) of one request sent with exactly these headers (a
    Host among them or none), on its own connection."""
    c = server.connection()
    try:
        c.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        for name, value in headers.items():
            c.putheader(name, value)
        if body or method in ("POST", "PUT"):
            c.putheader("Content-Length", str(len(body)))
        c.endheaders(body or None)
        response = c.getresponse()
        return response.status, response, response.read()
    finally:
        c.close()


class Strangers(FolderTest):
    """What a page of another site can make a browser send: refused before the base."""

    def setUp(self):
        super().setUp()
        self.directory = self.folder.sub("kb")
        fresh_base(self.directory)
        self.server = self.serve(self.directory, "--seed", "1", "--allow-host",
                                 "Duvo.Example.org", "--allow-host", "other.example:8443")
        self.own = "127.0.0.1:%d" % self.server.port

    def figures(self):
        return figures_of(self.server)

    def test_host_origin_and_content_type_are_checked_and_no_cors_is_sent(self):
        server, own, port = self.server, self.own, self.server.port
        live = server.start()
        talk = "/v1/conversations/" + live
        line = b'{"line": "A stranger teaches this"}'
        json_type = {"Content-Type": "application/json"}
        cases = [
            # method, path, headers (Host first), body, status
            ("GET", "/healthz", {"Host": own}, b"", 200),
            ("GET", "/healthz", {"Host": "localhost:%d" % port}, b"", 200),
            ("GET", "/healthz", {"Host": "LocalHost:%d" % port}, b"", 200),
            ("GET", "/", {"Host": "duvo.example.org"}, b"", 200),
            ("GET", "/", {"Host": "duvo.example.org:443"}, b"", 200),
            ("GET", "/", {"Host": "other.example:8443"}, b"", 200),
            # Another name for the address (DNS rebinding), another port or address.
            ("GET", "/", {"Host": "evil.example:%d" % port}, b"", 421),
            ("GET", "/v1/base", {"Host": "evil.example"}, b"", 421),
            ("GET", "/healthz", {"Host": "127.0.0.1"}, b"", 421),
            ("GET", "/healthz", {"Host": "127.0.0.1:1"}, b"", 421),
            ("GET", "/healthz", {"Host": "127.0.0.2:%d" % port}, b"", 421),
            ("GET", "/healthz", {"Host": "other.example"}, b"", 421),
            ("GET", "/healthz", {"Host": "other.example:8444"}, b"", 421),
            ("GET", "/healthz", {"Host": "duvo.example.org.evil.example"}, b"", 421),
            ("POST", talk, {"Host": "evil.example:%d" % port, **json_type}, line, 421),
            # Origin: absent, or duvod's own; any other is refused.
            ("POST", talk, {"Host": own, "Origin": "http://" + own, **json_type}, line, 200),
            ("POST", talk, {"Host": "duvo.example.org", "Origin": "https://duvo.example.org",
                            **json_type}, line, 200),
            ("POST", talk, {"Host": own, "Origin": "http://evil.example", **json_type}, line,
             403),
            ("POST", talk, {"Host": own, "Origin": "null", **json_type}, line, 403),
            ("POST", talk, {"Host": own, "Origin": "http://127.0.0.1:1", **json_type}, line,
             403),
            ("POST", talk, {"Host": "duvo.example.org", "Origin": "http://" + own,
                            **json_type}, line, 403),
            ("POST", "/v1/conversations", {"Host": own, "Origin": "http://evil.example"}, b"",
             403),
            ("DELETE", talk, {"Host": own, "Origin": "http://evil.example"}, b"", 403),
            ("OPTIONS", talk, {"Host": own, "Origin": "http://evil.example",
                               "Access-Control-Request-Method": "POST"}, b"", 403),
            # A read is the browser's to keep from other sites: no CORS header lets it.
            ("GET", "/v1/base", {"Host": own, "Origin": "http://evil.example"}, b"", 200),
            # The body's type: JSON, or refused.
            ("POST", talk, {"Host": own, "Content-Type": "application/json; charset=utf-8"},
             line, 200),
            ("POST", talk, {"Host": own, "Content-Type": "Application/JSON;Charset=\"UTF-8\""},
             line, 200),
            ("POST", talk, {"Host": own}, line, 415),
            ("POST", talk, {"Host": own, "Content-Type": "text/plain"}, line, 415),
            ("POST", talk, {"Host": own,
                            "Content-Type": "application/x-www-form-urlencoded"}, line, 415),
            ("POST", talk, {"Host": own, "Content-Type": "multipart/form-data; boundary=x"},
             line, 415),
            ("POST", talk, {"Host": own, "Content-Type": "application/json; charset=latin1"},
             line, 415),
            ("POST", talk, {"Host": own, "Content-Type": "application/jsonp"}, line, 415),
            ("POST", "/v1/conversations", {"Host": own, "Content-Type": "text/plain"}, b"",
             415),
            ("POST", "/v1/conversations", {"Host": own}, b"", 201),
        ]
        before = self.figures()
        took = {200: 0, 201: 0}
        for method, path, headers, body, status in cases:
            with self.subTest(method=method, path=path, headers=headers):
                got, response, data = exchange(server, method, path, headers, body)
                self.assertEqual(got, status, data)
                self.assertEqual([h for h in response.headers if
                                  h.lower().startswith("access-control-")], [])
                if status >= 400:
                    self.assertIn("error", json.loads(data))
                if path.startswith("/v1/conversations") and status in took:
                    took[status] += 1
        # Missing Host: refused too (by duvod or by the HTTP layer).
        got, _, _ = exchange(server, "GET", "/healthz", {})
        self.assertIn(got, (400, 421))
        # Only the requests taken reached the base.
        after = self.figures()
        self.assertEqual(after["duvod_turns_total"] - before["duvod_turns_total"], took[200])
        self.assertEqual(after["duvod_conversations_open"] - before["duvod_conversations_open"],
                         took[201])


class Devices(FolderTest):
    def test_print_then_a_line_reaches_no_device_and_delays_no_one(self):
        """A stranger's PRINT is a mode only: duvod opens no printer, never sleeps in an
        error sound, and another conversation's turn goes on meanwhile. Seen in the system
        calls of every thread of duvod (strace), and the turns' times are shown."""
        directory = self.folder.sub("kb")
        fresh_base(directory)
        server = self.serve(directory, "--seed", "2")
        stranger, other = server.start(), server.start()
        server.say(stranger, "Hello")  # the journal is open from here on
        server.say(other, "Good morning")
        trace_log = os.path.join(self.folder.path, "trace")
        attach_log = os.path.join(self.folder.path, "attach")
        with open(attach_log, "wb") as messages:
            tracer = subprocess.Popen(
                ["strace", "-f", "-p", str(server.process.pid), "-e",
                 "trace=open,openat,creat,nanosleep,clock_nanosleep", "-o", trace_log],
                stdout=subprocess.DEVNULL, stderr=messages)
        try:
            poll(lambda: "attached" in text_of(attach_log), "strace to attach")
            self.assertEqual(server.say(stranger, "PRINT")["answer"], "")
            times = {}

            def timed(name, conversation, line):
                start = time.monotonic()
                times[name] = (server.say(conversation, line), time.monotonic() - start)

            both = [threading.Thread(target=timed, args=("stranger", stranger,
                                                         "Print this on the server")),
                    threading.Thread(target=timed, args=("other", other, "Are you there?"))]
            for thread in both:
                thread.start()
            for thread in both:
                thread.join(DEADLINE)
            timed("after", other, "And now?")
            self.assertEqual(server.say(stranger, "NOPRINT")["answer"], "")
        finally:
            tracer.send_signal(signal.SIGINT)
            tracer.wait(DEADLINE)
        for name, (said, seconds) in sorted(times.items()):
            self.assertFalse(said["ended"])
            self.assertNotEqual(said["answer"], "")
            print("the %s turn took %.1f ms" % (name, seconds * 1000))
        calls = [line for line in text_of(trace_log).splitlines() if "(" in line]
        self.assertEqual([c for c in calls if "sleep" in c], [])
        self.assertEqual([c for c in calls if "open" in c], [])
        self.assertEqual(server.stop(), 0)


class CommandLine(FolderTest):
    def run_duvod(self, *arguments, cwd=None):
        return subprocess.run([program("duvod"), *arguments], cwd=cwd or self.folder.path,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=DEADLINE)

    def test_help_version_and_refusals(self):
        done = self.run_duvod("--help")
        self.assertEqual(done.returncode, 0)
        self.assertIn("Usage: duvod", done.stdout.decode())
        self.assertIn("--listen HOST:PORT", done.stdout.decode())
        done = self.run_duvod("--version")
        self.assertEqual((done.returncode, done.stdout.decode()), (0, "duvod 1.2.0\n"))
        for arguments in [["--listen"], ["--listen", "nowhere"], ["--listen", "127.0.0.1:99999"],
                          ["--max-conversations", "0"], ["--idle-timeout", "x"],
                          ["--seed", "-1"], ["--frobnicate", "tst"],
                          ["--trust-proxy", "proxy.example"], ["--trust-proxy", "[::1]"],
                          ["--max-connections-per-client", "0"], ["--request-timeout", "0"],
                          ["--turns-per-second-per-client", "x"],
                          ["--max-conversations-per-client", "0"], ["--learn-per-client", "-1"]]:
            with self.subTest(arguments=arguments):
                done = self.run_duvod(*arguments)
                self.assertEqual(done.returncode, 2)
                self.assertTrue(done.stderr.decode().startswith("duvod: "))
        # No base, or one in use: status 1 with the reason; nothing created.
        empty = self.folder.sub("empty")
        done = self.run_duvod("--listen", "127.0.0.1:0", "--directory", empty, "tst")
        self.assertEqual(done.returncode, 1)
        self.assertIn("DUVO1.TST", done.stderr.decode())
        self.assertEqual(os.listdir(empty), [])
        directory = self.folder.sub("kb")
        fresh_base(directory)
        server = self.serve(directory)
        done = self.run_duvod("--listen", "127.0.0.1:0", "--directory", directory, "tst")
        self.assertEqual(done.returncode, 1)
        # The same port twice: the second cannot listen.
        done = self.run_duvod("--listen", "127.0.0.1:%d" % server.port, "--directory",
                              self.folder.sub("other"), "tst")
        self.assertEqual(done.returncode, 1)

    def test_each_ending_signal_saves_and_ends_with_status_0(self):
        """SIGTERM, SIGINT, SIGHUP (a closed terminal or a supervisor's reload), SIGQUIT
        and SIGUSR1 all end duvod the one way: the turns taken answered, the base saved."""
        for number in [signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT,
                       signal.SIGUSR1]:
            with self.subTest(signal=signal.Signals(number).name):
                directory = self.folder.sub("kb-" + signal.Signals(number).name)
                fresh_base(directory)
                server = self.serve(directory, "--seed", "3")
                conversation = server.start()
                for line in ["Hello", "How are you?", "Fine."]:
                    server.say(conversation, line)
                figures = server.request("GET", "/v1/base")[2]
                server.signal(number)
                self.assertEqual(server.exit_status(), 0, server.stderr())
                with open(os.path.join(directory, "DUVO4.TST"), "rb") as f:
                    self.assertEqual([int(n) for n in f.read().split()],
                                     [figures["phrases"], figures["contexts"],
                                      figures["successions"]])
                self.assertEqual(base_is_sound(directory)[0], True)

if __name__ == "__main__":
    unittest.main()
