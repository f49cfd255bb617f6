"""duvod with its base's files taken away under it: removed, or replaced by another base.
The base fails at its next turn or within a second without one, no turn is answered 200
after that, duvod ends by itself with status 1, and nothing is written over the base that
was put in the place of its own."""
import http.client
import os
import subprocess
import unittest

from duvod_harness import (DEADLINE, FolderTest, base_is_sound, files_of, fresh_base, letters,
                           poll, program)

BASE = ["DUVO1.TST", "DUVO2.TST", "DUVO3.TST", "DUVO4.TST"]


def another_base(directory):
    """A base as duvoinit makes it, with one turn of its own taken in line mode."""
    fresh_base(directory)
    subprocess.run([program("duvo"), "tst"], cwd=directory, input=b"A turn of its own\n",
                   stdout=subprocess.DEVNULL, check=True, timeout=DEADLINE)
    return {name: data for name, data in files_of(directory).items() if name in BASE}


class FilesUnderDuvod(FolderTest):
    def served_with_turns(self):
        directory = self.folder.sub("kb")
        fresh_base(directory)
        server = self.serve(directory)
        connection = server.connection()
        self.addCleanup(connection.close)
        conversation = server.start(connection=connection)
        for n in range(5):
            server.say(conversation, "A sentence %s to learn" % letters(n), connection=connection)
        return directory, server, connection, conversation

    def ends_with_the_failure(self, server, named):
        poll(lambda: server.process.poll() is not None, "duvod to end after the failure")
        self.assertEqual(server.exit_status(), 1)
        log = server.stderr()
        self.assertIn("duvod: the knowledge base failed", log)
        self.assertIn(" in " + named, log)
        return log

    def test_a_turn_after_the_files_are_removed_is_not_answered(self):
        directory, server, connection, conversation = self.served_with_turns()
        for name in BASE:
            os.remove(os.path.join(directory, name))
        try:
            status, _, body = server.request("POST", "/v1/conversations/" + conversation,
                                             {"line": "One more sentence"},
                                             connection=connection)
        except (ConnectionError, http.client.HTTPException):
            # The check of the files (once a second) came first and duvod is gone: no 200.
            status, body = None, None
        if status is not None:
            self.assertEqual(status, 503, body)
            self.assertIn("error", body)
        log = self.ends_with_the_failure(server, "DUVO1.TST")
        self.assertIn("removed since the knowledge base was opened", log)
        # No counters file was made where the base's was removed.
        self.assertEqual(sorted(n for n in os.listdir(directory) if n in BASE), [])

    def test_without_turns_it_finds_the_files_gone_within_a_second(self):
        directory, server, _, _ = self.served_with_turns()
        os.remove(os.path.join(directory, "DUVO3.TST"))
        log = self.ends_with_the_failure(server, "DUVO3.TST")
        self.assertIn("during a check of its files", log)
        self.assertFalse(os.path.exists(os.path.join(directory, "DUVO3.TST")))

    def test_the_base_put_in_its_place_is_left_byte_for_byte(self):
        directory, server, _, _ = self.served_with_turns()
        other = self.folder.sub("other")
        put_in_place = another_base(other)
        for name in BASE:
            os.replace(os.path.join(other, name), os.path.join(directory, name))
        log = self.ends_with_the_failure(server, "DUVO1.TST")
        self.assertIn("replaced by another file since the knowledge base was opened", log)
        left = files_of(directory)
        for name in BASE:
            self.assertEqual(left[name], put_in_place[name], name)
        # Its own journal never applies to the base that took its place.
        again = self.serve(directory)
        self.assertEqual(again.stop(), 0)
        sound, report = base_is_sound(directory)
        self.assertTrue(sound, report)
        self.assertIn("A turn of its own", subprocess.run(
            [program("duvokb"), "export", "tst"], cwd=directory, stdout=subprocess.PIPE,
            check=True, timeout=DEADLINE).stdout.decode())


if __name__ == "__main__":
    unittest.main()
