"""Runs the examples of the documents as a user would paste them: every marked example of
README.md, docs/*.md and the manual pages docs/*.1, each document's in order in one fresh
folder with a fresh HOME and PATH leading to the build's programs, so that an example
that stops working fails the suite.

How an example is marked (the marker stands on the line before the block):

  Markdown: a fenced block of sh or python after the comment `<!-- example -->` is run
  (sh with bash -e -o pipefail, python with python3). After `<!-- not run: REASON -->`
  it is shown only, for the reason given (it needs root, a server that the machine may
  lack, or is no command). A fenced block after `<!-- output -->` is what the example
  before it writes on standard output, line for line; a line `...` stands for any
  number of lines. A sh or python block without a marker is refused: every command a
  user may paste is either run or says why not.
  Manual pages: the same words as roff comments (`.\\" example`, `.\\" not run: REASON`,
  `.\\" output`) on the line before the `.nf` (or its `.RS`); in the EXAMPLES section
  every block needs one.

Each example starts in the document's folder, as a user pastes it at the top of the
source tree; what an sh example exports stays for the examples after it in the same
document, as in one terminal. The folder of a document holds copies of the tree's examples/ and data/ and, as
build/run, the build under test, so that the install examples install it. Every
127.0.0.1:8080 in an example becomes a free loopback port of this run. Each example runs
in a process group of its own with a deadline; one that leaves a process running (a
server it started and did not stop) fails, and the group is ended.

    run_examples.py --bin BUILD/bin --build BUILD --source TREE [DOCUMENT...]
"""
import argparse
import glob
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

DEADLINE = 120.0  # seconds for one example, under a loaded machine
RUN_LANGUAGES = {"sh": "bash", "python": "python"}
SHELL_LIKE = {"sh", "bash", "shell", "console", "python", "python3"}
ADDRESS = "127.0.0.1:8080"


class Example:
    def __init__(self, document, line, language, text, mark, reason=""):
        self.document = document
        self.line = line
        self.language = language
        self.text = text
        self.mark = mark  # "example", "not run", "output"
        self.reason = reason
        self.output = None  # the expected output, when an output block follows

    def where(self):
        return "%s:%d" % (self.document, self.line)


def marker_of(text):
    """The marker a comment holds: ("example", ""), ("not run", REASON), ("output", "")."""
    text = text.strip()
    if text == "example":
        return ("example", "")
    if text == "output":
        return ("output", "")
    m = re.fullmatch(r"not run:\s*(.*\S)", text)
    if m:
        return ("not run", m.group(1))
    return None


def markdown_examples(name, lines, problems):
    examples = []
    i = 0
    last_marker = None  # (marker, line number) of the last non-blank line
    while i < len(lines):
        line = lines[i]
        fence = re.match(r"^(\s*)(```+)\s*([\w+-]*)\s*$", line)
        if not fence:
            comment = re.fullmatch(r"\s*<!--(.*)-->\s*", line)
            if comment and marker_of(comment.group(1)):
                last_marker = marker_of(comment.group(1))
            elif comment:
                problems.append("%s:%d: unknown marker %r" % (name, i + 1, line.strip()))
                last_marker = None
            elif line.strip():
                last_marker = None
            i += 1
            continue
        indent, ticks, language = fence.group(1), fence.group(2), fence.group(3).lower()
        start = i + 1
        body = []
        i += 1
        while i < len(lines) and not re.match(r"^\s*" + ticks + r"\s*$", lines[i]):
            body.append(lines[i][len(indent):] if lines[i].startswith(indent) else lines[i])
            i += 1
        if i == len(lines):
            problems.append("%s:%d: the fenced block is not closed" % (name, start))
        i += 1
        add_block(name, start, language, "\n".join(body) + "\n", last_marker, examples,
                  problems, required=language in SHELL_LIKE)
        last_marker = None
    return examples


def unroff(text):
    """The text of a roff line in a no-fill block, as the reader sees it."""
    for escape, plain in (("\\(dq", '"'), ("\\(aq", "'"), ("\\-", "-"), ("\\&", ""),
                          ("\\e", "\\"), ("\\ ", " ")):
        text = text.replace(escape, plain)
    return text


def manual_examples(name, lines, problems):
    examples = []
    section = ""
    last_marker = None
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith(".SH"):
            section = line[3:].strip().strip('"')
        comment = re.match(r'^\.\\"(.*)$', line)
        if comment:
            last_marker = marker_of(comment.group(1))
            if last_marker is None and comment.group(1).strip().split(":")[0] in (
                    "example", "not run", "output"):
                problems.append("%s:%d: a marker without its reason" % (name, i + 1))
            i += 1
            continue
        if line.strip() in (".RS", ".PP"):
            if line.strip() == ".PP":
                last_marker = None
            i += 1
            continue
        if line.strip() == ".nf":
            start = i + 1
            body = []
            i += 1
            while i < len(lines) and lines[i].strip() != ".fi":
                body.append(unroff(lines[i]))
                i += 1
            i += 1
            add_block(name, start, "sh", "\n".join(body) + "\n", last_marker, examples,
                      problems, required=section == "EXAMPLES")
            last_marker = None
            continue
        last_marker = None
        i += 1
    return examples


def add_block(name, line, language, text, marker, examples, problems, required):
    if marker is None:
        if required:
            problems.append("%s:%d: a %s block with no marker: mark it <!-- example --> or "
                            "<!-- not run: REASON -->" % (name, line, language or "plain"))
        return
    mark, reason = marker
    if mark == "output":
        if not examples or examples[-1].mark != "example" or examples[-1].output is not None:
            problems.append("%s:%d: an output block that follows no example" % (name, line))
        else:
            examples[-1].output = text
        return
    if mark == "example" and language not in RUN_LANGUAGES:
        problems.append("%s:%d: an example in %r, which is not run (sh or python)"
                        % (name, line, language))
        return
    examples.append(Example(name, line, language, text, mark, reason))


def examples_of(path, source, problems):
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    name = os.path.relpath(path, source)
    if path.endswith(".md"):
        return markdown_examples(name, lines, problems)
    return manual_examples(name, lines, problems)


def output_matches(expected, got):
    """Whether the lines got are the lines expected, a line "..." matching any run."""
    want = expected.rstrip("\n").split("\n")
    have = got.rstrip("\n").split("\n") if got.strip("\n") else []
    # matched[i][j]: want[i:] matches have[j:]
    memo = {}

    def match(i, j):
        if (i, j) in memo:
            return memo[(i, j)]
        if i == len(want):
            result = j == len(have)
        elif want[i].strip() == "...":
            result = any(match(i + 1, k) for k in range(j, len(have) + 1))
        else:
            result = j < len(have) and want[i].rstrip() == have[j].rstrip() and match(i + 1, j + 1)
        memo[(i, j)] = result
        return result

    return match(0, 0)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def group_alive(pgid):
    try:
        os.killpg(pgid, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


def end_group(pgid):
    """Ends what is left of the group: SIGTERM, then SIGKILL after a grace time."""
    for sig, grace in ((signal.SIGTERM, 10.0), (signal.SIGKILL, 10.0)):
        if not group_alive(pgid):
            return
        try:
            os.killpg(pgid, sig)
        except ProcessLookupError:
            return
        until = time.monotonic() + grace
        while group_alive(pgid) and time.monotonic() < until:
            time.sleep(0.02)


def prepare_folder(root, source, build):
    home = os.path.join(root, "home")
    work = os.path.join(root, "work")
    os.makedirs(home)
    os.makedirs(os.path.join(work, "build"))
    os.makedirs(os.path.join(root, "tmp"))
    for folder in ("examples", "data"):
        if os.path.isdir(os.path.join(source, folder)):
            shutil.copytree(os.path.join(source, folder), os.path.join(work, folder))
    os.symlink(build, os.path.join(work, "build", "run"))
    return home, work


def environment(home, root, bin_dir):
    env = {
        "HOME": home,
        "PATH": bin_dir + ":/usr/local/bin:/usr/bin:/bin",
        "LANG": "C.UTF-8",
        "LC_ALL": "C.UTF-8",
        "TMPDIR": os.path.join(root, "tmp"),
        "SHELL": "/bin/bash",
    }
    for name in ("USER", "LOGNAME"):
        if name in os.environ:
            env[name] = os.environ[name]
    return env


def run_example(example, number, root, work, env, show=False):
    """Runs one example; returns the text of what went wrong, or None."""
    text = example.text.replace(ADDRESS, "127.0.0.1:%d" % free_port())
    suffix = ".py" if example.language == "python" else ".sh"
    script = os.path.join(root, "example-%d%s" % (number, suffix))
    state = os.path.join(root, "environment-%d" % number)
    with open(script, "w", encoding="utf-8") as f:
        if example.language != "python":
            # What the example exports is there for the examples after it, as in the
            # one terminal a user pastes them into.
            f.write("trap 'env -0 > %s' EXIT\n" % shlex.quote(state))
        f.write(text)
    command = (["/usr/bin/python3", "-B", script] if example.language == "python"
               else ["/bin/bash", "-e", "-o", "pipefail", script])
    process = subprocess.Popen(command, cwd=work, env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               start_new_session=True)
    pgid = process.pid
    problem = None
    try:
        out, err = process.communicate(timeout=DEADLINE)
    except subprocess.TimeoutExpired:
        end_group(pgid)
        out, err = process.communicate()
        problem = "did not end within %d s" % DEADLINE
    left = group_alive(pgid)
    end_group(pgid)
    if os.path.exists(state):
        with open(state, "rb") as f:
            carried = dict(item.split("=", 1) for item in f.read().decode().split("\0")
                           if "=" in item)
        for name in ("PWD", "OLDPWD", "SHLVL", "_"):
            carried.pop(name, None)
        env.clear()
        env.update(carried)
    out = out.decode("utf-8", "replace")
    err = err.decode("utf-8", "replace")
    if problem is None and process.returncode != 0:
        problem = "exit status %d" % process.returncode
    if problem is None and left:
        problem = "left a process running (stop what the example starts)"
    if problem is None and example.output is not None and not output_matches(example.output, out):
        problem = "its output is not the one shown:\n--- shown\n%s--- written\n%s" % (
            example.output, out)
    if show:
        print(out + err, end="")
    if problem is None:
        return None
    return "%s\n--- example\n%s--- standard output\n%s--- standard error\n%s" % (
        problem, text, out, err)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--bin", required=True, help="the build's programs")
    parser.add_argument("--build", required=True, help="the build folder, installed as build/run")
    parser.add_argument("--source", required=True, help="the source tree")
    parser.add_argument("--show", action="store_true", help="print what every example writes")
    parser.add_argument("documents", nargs="*")
    args = parser.parse_args()
    source = os.path.abspath(args.source)
    documents = args.documents or ([os.path.join(source, "README.md")] +
                                   sorted(glob.glob(os.path.join(source, "docs", "*.md"))) +
                                   sorted(glob.glob(os.path.join(source, "docs", "*.1"))))
    problems = []
    passed = failed = skipped = 0
    scratch = tempfile.mkdtemp(prefix="duvo-examples-")
    try:
        for number, path in enumerate(documents):
            examples = examples_of(path, source, problems)
            root = os.path.join(scratch, "%d" % number)
            home, work = prepare_folder(root, source, os.path.abspath(args.build))
            env = environment(home, root, os.path.abspath(args.bin))
            for index, example in enumerate(examples):
                if example.mark == "not run":
                    print("%s: not run: %s" % (example.where(), example.reason))
                    skipped += 1
                    continue
                started = time.monotonic()
                problem = run_example(example, index, root, work, env, args.show)
                took = time.monotonic() - started
                if problem is None:
                    print("%s: ok (%.1f s)" % (example.where(), took))
                    passed += 1
                else:
                    print("%s: FAILED: %s" % (example.where(), problem))
                    failed += 1
                sys.stdout.flush()
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    for problem in problems:
        print("FAILED: " + problem)
    failed += len(problems)
    print("%d passed, %d failed, %d skipped" % (passed, failed, skipped))
    return 1 if failed or passed == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
