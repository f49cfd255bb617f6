"""duvod ended in the middle of a load of turns: by kill -9, after which a restart finds
the base sound with every turn it answered 200 in it; and by SIGTERM, which answers the
turns taken, saves and exits 0."""
import contextlib
import http.client
import json
import os
import signal
import threading
import unittest

from duvod_harness import (FolderTest, base_is_sound, fresh_base, letters, phrases_in, poll)

CLIENTS = 8


class Load:
    """CLIENTS threads, each on its own conversation and keep-alive connection, saying new
    sentences until duvod goes away; `answered` holds each line that got its 200."""

    def __init__(self, server):
        self.server = server
        self.answered = []
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self.talk, args=(n,)) for n in range(CLIENTS)]
        for thread in self.threads:
            thread.start()

    def count(self):
        with self.lock:
            return len(self.answered)

    def talk(self, client):
        try:
            with contextlib.closing(self.server.connection()) as c:
                conversation = self.server.start(connection=c)
                for n in range(100000):
                    line = "client %s says %s" % (letters(client), letters(n))
                    c.request("POST", "/v1/conversations/" + conversation,
                              body=json.dumps({"line": line}),
                              headers={"Content-Type": "application/json"})
                    response = c.getresponse()
                    response.read()
                    if response.status != 200:
                        return
                    with self.lock:
                        self.answered.append(line)
        except (OSError, http.client.HTTPException, AssertionError):
            return  # duvod went away

    def join(self):
        for thread in self.threads:
            thread.join(timeout=120)
            assert not thread.is_alive()


class EndsDuringLoad(FolderTest):
    def load_then(self, directory, end):
        server = self.serve(directory, "--seed", "5")
        load = Load(server)
        poll(lambda: load.count() >= 300, "300 turns answered")
        end(server)
        load.join()
        self.assertGreaterEqual(len(load.answered), 300)
        return server, load.answered

    def assert_sound_with(self, directory, answered):
        sound, report = base_is_sound(directory)
        self.assertTrue(sound, report)
        missing = set(answered) - phrases_in(directory)
        self.assertEqual(missing, set(), "answered but not in the base")

    def test_kill_9_then_restart(self):
        directory = self.folder.sub("kb")
        fresh_base(directory)
        _, answered = self.load_then(directory, lambda server: server.kill())
        # The restart opens the base as it was left, and repairs what the next start repairs.
        again = self.serve(directory)
        status, _, figures = again.request("GET", "/v1/base")
        self.assertEqual(status, 200)
        self.assertEqual(again.stop(), 0)
        self.assert_sound_with(directory, answered)
        self.assertGreaterEqual(figures["phrases"], len(set(answered)) + 1)

    def test_sigterm_answers_saves_and_exits_0(self):
        directory = self.folder.sub("kb")
        fresh_base(directory)
        server, answered = self.load_then(directory, lambda server: server.signal(signal.SIGTERM))
        self.assertEqual(server.exit_status(), 0)
        self.assert_sound_with(directory, answered)
        with open(os.path.join(directory, "DUVO4.TST"), "rb") as f:
            phrases = int(f.read().split()[0])
        self.assertGreaterEqual(phrases, len(set(answered)) + 1)


if __name__ == "__main__":
    unittest.main()
