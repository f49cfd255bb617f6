#!/usr/bin/python3
"""relay: passes standard input to a DUVO knowledge base line by line and writes each
answer on standard output at once, as duvo's line mode does; a chat-room bridge or a
script can sit on either side.

    relay.py [DIRECTORY [ARGUMENT]]
"""
import sys

import duvo


def main(argv):
    directory = argv[1] if len(argv) > 1 else "."
    argument = argv[2] if len(argv) > 2 else ""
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
        print("relay: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
