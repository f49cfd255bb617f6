"""What the duvod tests share: knowledge bases in temporary folders, the real duvod on a
free loopback port, HTTP through the standard library, and duvo's line mode as the
reference. The programs' folder and the frozen clock come from the environment that
CTest sets (DUVO_BIN_DIR, DUVO_FROZEN_CLOCK)."""
import http.client
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

BIN = os.environ.get("DUVO_BIN_DIR", "")
FROZEN_CLOCK = os.environ.get("DUVO_FROZEN_CLOCK", "")
SOURCE = os.environ.get("DUVO_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))))
DEADLINE = 60.0  # seconds: holds under the sanitizer build on a loaded machine


def program(name):
    return os.path.join(BIN, name)


def frozen_environment():
    """The programs' clock stopped at one moment, so that their seeds are known."""
    env = dict(os.environ)
    env["TZ"] = "UTC"
    env["LD_PRELOAD"] = FROZEN_CLOCK
    return env


def poll(condition, what, deadline=DEADLINE, every=0.02):
    """Waits until condition() gives a true value and returns it; fails after deadline."""
    until = time.monotonic() + deadline
    while True:
        got = condition()
        if got:
            return got
        if time.monotonic() > until:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(every)


class Folder:
    """A fresh temporary folder, removed with everything in it."""

    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="duvod-test-")

    def sub(self, name):
        path = os.path.join(self.path, name)
        os.makedirs(path, exist_ok=True)
        return path

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)


def fresh_base(directory, extension="tst"):
    subprocess.run([program("duvoinit"), extension], cwd=directory, check=True,
                   stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)


def files_of(directory):
    """Every file of the folder with its bytes."""
    out = {}
    for name in sorted(os.listdir(directory)):
        with open(os.path.join(directory, name), "rb") as f:
            out[name] = f.read()
    return out


def line_mode(directory, lines, extension="tst"):
    """duvo in line mode on the base, its clock frozen: the answer to each line."""
    text = "".join(line + "\n" for line in lines)
    done = subprocess.run([program("duvo"), extension], cwd=directory, input=text.encode(),
                          stdout=subprocess.PIPE, env=frozen_environment(), timeout=DEADLINE)
    assert done.returncode == 0, done.returncode
    out = done.stdout.decode().split("\n")
    assert out[0] == "HI THERE!  I'M DUVO!", out[0]
    return out[1:1 + len(lines)]


def phrases_in(directory, extension="tst"):
    """The phrase texts of the base, from duvokb export."""
    done = subprocess.run([program("duvokb"), "export", extension], cwd=directory,
                          stdout=subprocess.PIPE, check=True, timeout=DEADLINE)
    texts = set()
    for line in done.stdout.decode().splitlines():
        record = json.loads(line)
        if record.get("record") == "phrase":
            texts.add(record["text"])
    return texts


def base_is_sound(directory, extension="tst"):
    done = subprocess.run([program("duvokb"), "check", extension], cwd=directory,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=DEADLINE)
    return done.returncode == 0, done.stdout.decode()


# The limits per client lifted: most tests are one client (127.0.0.1) saying new sentences
# as fast as it can. A test of a limit sets it after these, and the last value given holds.
UNLIMITED = ["--max-conversations-per-client", "1000000", "--turns-per-second-per-client",
             "1000000", "--learn-per-client", "100000000", "--max-connections-per-client",
             "1000000"]


class Duvod:
    """The real duvod, started on a free loopback port; ready once it names its address."""

    def __init__(self, directory, *arguments, extension="tst", frozen=False, preexec=None,
                 limited=False, listen="127.0.0.1:0"):
        self.log_path = os.path.join(directory, "..", "duvod-%d.log" % time.monotonic_ns())
        self.log = open(self.log_path, "wb")
        env = frozen_environment() if frozen else dict(os.environ)
        self.process = subprocess.Popen(
            [program("duvod"), "--listen", listen, "--directory", directory,
             *([] if limited else UNLIMITED), *arguments, extension],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.log, env=env,
            preexec_fn=preexec)
        self.url = None
        self.port = poll(self._ready, "duvod to be ready")

    def _ready(self):
        if self.process.poll() is not None:
            raise AssertionError("duvod ended: " + self.stderr())
        for line in self.stderr().splitlines():
            if line.startswith("duvod: serving ") and " at http://" in line:
                self.url = line.split(" at ")[1]
                return int(self.url.rsplit(":", 1)[1].rstrip("/"))
        return None

    def stderr(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def connection(self, source="127.0.0.1"):
        """A connection from the loopback address `source`, the client it stands for."""
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=DEADLINE,
                                          source_address=(source, 0))

    def request(self, method, path, body=None, headers=None, connection=None):
        """(status, headers, parsed JSON or text) of one request, on its own connection
        unless one is given; a body goes as JSON unless the headers name its type."""
        own = connection is None
        c = self.connection() if own else connection
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
        headers = dict(headers or {})
        if body is not None and not any(k.lower() == "content-type" for k in headers):
            headers["Content-Type"] = "application/json"
        c.request(method, path, body=body, headers=headers)
        response = c.getresponse()
        data = response.read()
        if own:
            c.close()
        kind = response.getheader("Content-Type", "")
        value = json.loads(data) if kind.startswith("application/json") else data.decode()
        return response.status, response, value

    def start(self, connection=None, headers=None):
        status, _, body = self.request("POST", "/v1/conversations", headers=headers,
                                       connection=connection)
        assert status == 201, (status, body)
        return body["id"]

    def say(self, conversation, line, connection=None, headers=None):
        status, _, body = self.request("POST", "/v1/conversations/" + conversation,
                                       {"line": line}, headers=headers, connection=connection)
        assert status == 200, (status, body)
        return body

    def signal(self, number):
        self.process.send_signal(number)

    def exit_status(self):
        try:
            return self.process.wait(timeout=DEADLINE)
        finally:
            self.log.close()

    def stop(self):
        """SIGTERM, and its exit status."""
        if self.process.poll() is None:
            self.signal(signal.SIGTERM)
        return self.exit_status()

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(timeout=DEADLINE)
        self.log.close()


def letters(n):
    """n written in the letters a to z: phrases differ by their letters, not their digits."""
    word = ""
    while True:
        word = chr(97 + n % 26) + word
        n //= 26
        if n == 0:
            return word


def corpus_lines(count, longest=60):
    """Short utterances of the shared corpus excerpt."""
    lines = []
    with open(os.path.join(SOURCE, "tests", "data", "corpus", "conversations-excerpt.txt"),
              encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line and len(line) <= longest:
                lines.append(line)
            if len(lines) == count:
                break
    return lines


class FolderTest(unittest.TestCase):
    """A test with its own temporary folder."""

    def setUp(self):
        self.folder = Folder()
        self.servers = []

    def tearDown(self):
        for server in self.servers:
            server.kill()
        self.folder.remove()

    def serve(self, directory, *arguments, **options):
        server = Duvod(directory, *arguments, **options)
        self.servers.append(server)
        return server
