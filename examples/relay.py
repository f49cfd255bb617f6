#!/usr/bin/python3
"""relay: passes standard input to a DUVO knowledge base line by line and writes each
answer on standard output at once, as duvo's line mode does; a chat-room bridge or a
script can sit on either side.

    relay.py [--directory DIR] [--] [ARGUMENT]
"""
import sys

PROGRAM = "relay.py"

USAGE = """\
Usage: relay.py [OPTION]... [--] [ARGUMENT]
Passes standard input to the knowledge base DUVO1.EXT to DUVO4.EXT line by line
and writes each answer on standard output at once, as duvo does on a pipe: the
greeting first, then one line out for every line in. EXT is the first three
characters of ARGUMENT with a to z made capitals (DUVO1 to DUVO4 without an
argument); the end of the input ends the conversation as BYE does.

  --directory DIR  the knowledge base in DIR, not in the current directory
  -h, --help       show this text and end
  --version        show the version and end
  --               end the options: the word after it is ARGUMENT even when it
                   starts with "-"
Options may stand before or after ARGUMENT.

Exit status: 0 BYE or the end of the input; 1 the knowledge base cannot be used
(the reason on standard error); 2 the command line is wrong.
"""


class WrongLine(Exception):
    """What is wrong with the command line, in the words of the other programs."""


def read_options(words):
    """The request ("run", "help" or "version"), the directory and the argument."""
    directory, arguments = ".", []
    words = list(words)
    at = 0
    while at < len(words):
        word = words[at]
        at += 1
        if word == "--":
            arguments.extend(words[at:])
            break
        if len(word) < 2 or not word.startswith("-"):
            arguments.append(word)
        elif word in ("-h", "--help"):
            return "help", directory, ""
        elif word == "--version":
            return "version", directory, ""
        elif word == "--directory":
            if at == len(words):
                raise WrongLine("--directory needs a value")
            directory = words[at]
            at += 1
        elif word.startswith("--directory="):
            directory = word[len("--directory="):]
        else:
            raise WrongLine("unknown option '%s'" % word)
    if not directory:
        raise WrongLine("--directory needs a value")
    if len(arguments) > 1:
        hint = "; the directory goes after --directory" if len(arguments) == 2 else ""
        raise WrongLine("one argument only, not also '%s'%s" % (arguments[1], hint))
    return "run", directory, arguments[0] if arguments else ""


def main(argv):
    try:
        request, directory, argument = read_options(argv[1:])
    except WrongLine as e:
        sys.stderr.write("%s: %s\n%s\nTry '%s --help' for more information.\n"
                         % (PROGRAM, e, USAGE.splitlines()[0], PROGRAM))
        return 2
    if request == "help":
        sys.stdout.write(USAGE)
        return 0
    # The module loads the library: only once the line asks for a conversation or the
    # version, so that --help and a wrong line need neither.
    import duvo
    if request == "version":
        print("%s %s" % (PROGRAM, duvo.__version__))
        return 0
    try:
        with duvo.open(directory, argument) as bot:
            print(duvo.GREETING, flush=True)
            for line in sys.stdin:
                print(bot.say(line.rstrip("\r\n")), flush=True)
                if bot.ended:
                    return 0
            # The end of the input ends the conversation as BYE does.
            print(bot.say("BYE"), flush=True)
    except duvo.Error as e:
        print("%s: %s" % (PROGRAM, e), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
