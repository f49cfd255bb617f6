"""What one client may take of duvod, seen from several loopback addresses (127.0.0.2,
127.0.0.3, ...): one client at its limits, another unaffected. Conversations open, turns
a second, new phrases an hour, connections per address, behind a trusted proxy; and slow
and endless requests, cut at their deadline or at 4 KiB of body, beside a healthy client."""
import contextlib
import errno
import resource
import socket
import threading
import time
import unittest

from duvod_harness import DEADLINE, FolderTest, fresh_base, letters, phrases_in, poll


def metric(server, name):
    text = server.request("GET", "/metrics")[2]
    for line in text.splitlines():
        if line.startswith(name + " "):
            return float(line.split()[-1])
    raise AssertionError(name + " not in the metrics")


class Client:
    """Requests from one loopback address, each on its own connection; a forwarded address
    in X-Forwarded-For when given."""

    def __init__(self, server, address, forwarded=None):
        self.server, self.address = server, address
        self.headers = {"X-Forwarded-For": forwarded} if forwarded else {}

    def ask(self, method, path, body=None):
        with contextlib.closing(self.server.connection(self.address)) as c:
            return self.server.request(method, path, body, headers=self.headers, connection=c)

    def try_start(self):
        status, _, body = self.ask("POST", "/v1/conversations")
        return status, body.get("id") if status == 201 else body

    def start(self):
        status, got = self.try_start()
        assert status == 201, (status, got)
        return got

    def say(self, conversation, line):
        status, response, body = self.ask("POST", "/v1/conversations/" + conversation,
                                          {"line": line})
        return status, response, body


class Limits(FolderTest):
    def setUp(self):
        super().setUp()
        self.directory = self.folder.sub("kb")
        fresh_base(self.directory)

    def test_conversations_per_client(self):
        server = self.serve(self.directory, "--max-conversations-per-client", "3")
        a, b = Client(server, "127.0.0.2"), Client(server, "127.0.0.3")
        held = [a.start() for _ in range(3)]
        status, body = a.try_start()
        self.assertEqual(status, 429)
        self.assertIn("error", body)
        # Another client is not counted with it.
        b_talk = [b.start() for _ in range(3)]
        self.assertEqual(b.say(b_talk[0], "Hello")[0], 200)
        # Its ended conversations give their places back: BYE, DELETE.
        self.assertTrue(a.say(held[0], "BYE")[2]["ended"])
        held.append(a.start())
        self.assertEqual(a.try_start()[0], 429)
        self.assertEqual(a.ask("DELETE", "/v1/conversations/" + held[1])[0], 204)
        a.start()
        self.assertEqual(metric(server, 'duvod_limited_total{limit="conversations_per_client"}'),
                         2)

    def test_turns_per_second_per_client(self):
        server = self.serve(self.directory, "--turns-per-second-per-client", "3")
        a, b = Client(server, "127.0.0.2"), Client(server, "127.0.0.3")
        talk = a.start()
        refused = None
        for n in range(200):  # a turn takes far less than the third of a second that one costs
            status, response, body = a.say(talk, "Turn " + letters(n))
            if status == 429:
                refused = (response, body)
                break
            self.assertEqual(status, 200, body)
        self.assertIsNotNone(refused, "200 turns in a row were taken")
        response, body = refused
        self.assertIn("error", body)
        self.assertGreaterEqual(int(response.getheader("Retry-After")), 1)
        # Another client has turns of its own meanwhile.
        other = b.start()
        self.assertEqual(b.say(other, "Meanwhile")[0], 200)
        # Once it waits, the client is answered again.
        poll(lambda: a.say(talk, "After the wait")[0] == 200, "a turn after the wait",
             every=0.2)
        self.assertGreaterEqual(
            metric(server, 'duvod_limited_total{limit="turns_per_second_per_client"}'), 1)

    def test_new_phrases_an_hour_per_client(self):
        server = self.serve(self.directory, "--learn-per-client", "3", "--seed", "9")
        a, b = Client(server, "127.0.0.2"), Client(server, "127.0.0.3")
        first, second, other = a.start(), a.start(), b.start()
        mine = ["Apples are red", "Bananas are yellow", "Cherries are dark",
                "Dates are sweet", "Elderberries are small"]
        for line in mine:
            status, _, said = a.say(first, line)
            self.assertEqual(status, 200, said)
            self.assertFalse(said["ended"])
        # The quota is the client's, in any of its conversations; another client learns.
        self.assertEqual(a.say(second, "Figs are soft")[0], 200)
        self.assertEqual(b.say(other, "Grapes are round")[0], 200)
        self.assertEqual(metric(server, "duvod_turns_past_learning_quota_total"), 3)
        self.assertEqual(server.stop(), 0)
        phrases = phrases_in(self.directory)
        self.assertEqual([line for line in mine + ["Figs are soft", "Grapes are round"]
                          if line in phrases],
                         mine[:3] + ["Grapes are round"])

    def test_a_trusted_proxy_names_its_clients(self):
        server = self.serve(self.directory, "--max-conversations-per-client", "1",
                            "--trust-proxy", "127.0.0.1")

        def through_proxy(forwarded):
            return Client(server, "127.0.0.1", forwarded)

        self.assertEqual(through_proxy("203.0.113.7").try_start()[0], 201)
        self.assertEqual(through_proxy("203.0.113.7").try_start()[0], 429)
        self.assertEqual(through_proxy("203.0.113.8").try_start()[0], 201)
        # What a client writes before the address the proxy appended counts for nothing.
        self.assertEqual(through_proxy("198.51.100.1, 203.0.113.7").try_start()[0], 429)
        self.assertEqual(through_proxy("203.0.113.7, 203.0.113.9").try_start()[0], 201)
        # Another peer is its own client, whatever it forwards.
        direct = Client(server, "127.0.0.2", "203.0.113.10")
        self.assertEqual(direct.try_start()[0], 201)
        self.assertEqual(Client(server, "127.0.0.2", "203.0.113.11").try_start()[0], 429)

    def test_connections_per_address(self):
        server = self.serve(self.directory, "--max-connections-per-client", "4",
                            "--request-timeout", "600")
        request = b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % server.port
        held = []
        for _ in range(4):
            # Each answered before the next opens: counted by duvod, whichever of its
            # threads took it.
            s = socket.create_connection(("127.0.0.1", server.port), timeout=DEADLINE,
                                         source_address=("127.0.0.2", 0))
            s.sendall(request)
            self.assertTrue(s.recv(100).startswith(b"HTTP/1.1 200"))
            held.append(s)
        # The address's fifth is closed unanswered; another address is served.
        fifth = socket.create_connection(("127.0.0.1", server.port), timeout=DEADLINE,
                                         source_address=("127.0.0.2", 0))
        with contextlib.suppress(BrokenPipeError, ConnectionResetError):
            fifth.sendall(request)
        self.assertEqual(receive_until_closed(fifth), b"")
        fifth.close()
        self.assertEqual(Client(server, "127.0.0.3").ask("GET", "/healthz")[0], 200)
        # Once one closes, the address may open another.
        held.pop().close()
        poll(lambda: healthz_from(server, "127.0.0.2"), "a connection once one closed")
        for s in held:
            s.close()
        self.assertGreaterEqual(metric(server, 'duvod_limited_total{limit="connections_per_client"}'),
                                1)


def receive_until_closed(s):
    data = b""
    try:
        while True:
            got = s.recv(65536)
            if not got:
                return data
            data += got
    except ConnectionResetError:
        return data


def healthz_from(server, address):
    try:
        return Client(server, address).ask("GET", "/healthz")[0] == 200
    except (OSError, ConnectionError):
        return False


class Trickle:
    """Connections that send a request's head one byte at a time, a byte to each every
    tenth of a second, from many addresses (each below the limit of connections an address
    has); each one's end is noted with its time."""

    def __init__(self, port, count, addresses):
        self.port = port
        self.head = (b"POST /v1/conversations HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Slow: " % port +
                     b"x" * 10000)
        self.sockets, self.opened = [], []
        for n in range(count):
            s = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE,
                                         source_address=(addresses[n % len(addresses)], 0))
            self.opened.append(time.monotonic())
            s.setblocking(False)
            self.sockets.append(s)
        self.ended = {}  # socket index: seconds from its opening to its end
        self.stopping = False
        self.thread = threading.Thread(target=self.drip)
        self.thread.start()

    def drip(self):
        at = 0
        while not self.stopping and len(self.ended) < len(self.sockets):
            for n, s in enumerate(self.sockets):
                if n in self.ended:
                    continue
                try:
                    if s.recv(4096) == b"":
                        self.ended[n] = time.monotonic() - self.opened[n]
                        continue
                except BlockingIOError:
                    pass
                except OSError:
                    self.ended[n] = time.monotonic() - self.opened[n]
                    continue
                try:
                    s.send(self.head[at:at + 1])
                except BlockingIOError:
                    pass
                except OSError:
                    self.ended[n] = time.monotonic() - self.opened[n]
            at = min(at + 1, len(self.head) - 1)
            time.sleep(0.1)

    def stop(self):
        self.stopping = True
        self.thread.join(DEADLINE)
        for s in self.sockets:
            s.close()


class Endless(threading.Thread):
    """A chunked body that never ends, sent as fast as duvod takes it, again on a new
    connection each time duvod cuts one; notes the most bytes one connection took."""

    def __init__(self, port, address):
        super().__init__()
        self.port, self.address = port, address
        self.stopping = False
        self.cut = 0
        self.most_sent = 0
        self.start()

    def run(self):
        chunk = b"4000\r\n" + b"y" * 0x4000 + b"\r\n"
        while not self.stopping:
            s = socket.create_connection(("127.0.0.1", self.port), timeout=DEADLINE,
                                         source_address=(self.address, 0))
            sent = 0
            try:
                s.sendall(b"POST /v1/conversations HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                          b"Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                          % self.port)
                while not self.stopping:
                    s.sendall(chunk)
                    sent += len(chunk)
            except OSError as e:
                if e.errno not in (errno.EPIPE, errno.ECONNRESET):
                    raise
                self.cut += 1
            finally:
                self.most_sent = max(self.most_sent, sent)
                s.close()


class SlowAndEndless(FolderTest):
    def test_trickled_requests_are_cut_at_their_deadline_and_endless_bodies_at_4_kib(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < 4096:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))
        directory = self.folder.sub("kb")
        fresh_base(directory)
        deadline = 2
        server = self.serve(directory, "--request-timeout", str(deadline),
                            "--max-connections-per-client", "64")
        trickling = Trickle(server.port, 2000, ["127.0.1.%d" % n for n in range(1, 41)])
        endless = [Endless(server.port, "127.0.2.%d" % n) for n in range(1, 9)]
        try:
            healthy = Client(server, "127.0.0.1")
            talk = healthy.start()
            for n in range(5):
                status, _, said = healthy.say(talk, "A healthy turn " + letters(n))
                self.assertEqual(status, 200, said)
            poll(lambda: len(trickling.ended) == 2000, "every trickled request to be cut")
            poll(lambda: all(e.cut >= 2 for e in endless), "the endless bodies to be cut")
        finally:
            trickling.stop()
            for e in endless:
                e.stopping = True
            for e in endless:
                e.join(DEADLINE)
        times = sorted(trickling.ended.values())
        print("trickled requests cut after %.2f to %.2f s (deadline %d s); an endless body's "
              "connection took at most %d bytes" % (times[0], times[-1], deadline,
                                                     max(e.most_sent for e in endless)))
        self.assertGreaterEqual(times[0], deadline - 0.05)
        # Cut past 4 KiB: what one took is what the kernel's buffers hold, not the stream.
        self.assertLess(max(e.most_sent for e in endless), 64 << 20)
        self.assertGreaterEqual(metric(server, 'duvod_limited_total{limit="request_timeout"}'),
                                2000)
        status, _, said = healthy.say(talk, "Still healthy")
        self.assertEqual(status, 200, said)


if __name__ == "__main__":
    unittest.main()
