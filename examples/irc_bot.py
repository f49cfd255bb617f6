#!/usr/bin/python3
"""irc_bot: DUVO in IRC channels, one knowledge base for every conversation.

    python3 irc_bot.py --server HOST --port PORT --nick NICK [--directory DIR]
                       [--extension EXT] [--learn-all] CHANNEL...

The bot joins the channels given and keeps one conversation per channel and one per
person who writes to it privately, all learning into the same knowledge base. A line
that starts with its nick ("duvo: hello") in a channel, or any private line, is one turn
of that conversation, and the answer goes back where the line came from. With
--learn-all every other line of a channel is a turn too, whose answer the bot keeps to
itself. BYE ends a conversation; the next line starts a new one at the greeting. When
the server goes away the bot connects again and rejoins. SIGINT or SIGTERM saves the
base and ends the bot.

It needs Debian's python3-irc and the duvo module (libduvo).
"""

import argparse
import signal
import sys

import irc.bot
import irc.buffer
import irc.client
import irc.strings

import duvo

# An IRC line holds 512 bytes with the command and the target; an answer longer than
# this goes out in parts.
_LONGEST_TEXT = 400


def _parts(text):
    """`text` in pieces of at most _LONGEST_TEXT bytes of UTF-8, broken at blanks where
    there are some."""
    parts = []
    while len(text.encode("utf-8")) > _LONGEST_TEXT:
        cut = len(text)
        while len(text[:cut].encode("utf-8")) > _LONGEST_TEXT:
            cut -= 1
        blank = text.rfind(" ", 0, cut)
        if blank > 0:
            cut = blank
        parts.append(text[:cut])
        text = text[cut:].lstrip(" ")
    parts.append(text)
    return parts


class _LenientLines(irc.buffer.DecodingLineBuffer):
    errors = "replace"


class Bot(irc.bot.SingleServerIRCBot):
    def __init__(self, base, server, port, nick, channels, learn_all, reconnect):
        super().__init__([(server, port)], nick, "DUVO", reconnection_interval=reconnect)
        # Lines that are not UTF-8 are taken with their bad bytes replaced, not dropped.
        self.connection.buffer_class = _LenientLines
        self.base = base
        self.wanted_channels = channels
        self.learn_all = learn_all
        self.talks = {}  # ("channel" or "private", folded name) -> duvo.Conversation

    def turn(self, place, line):
        """One turn of the conversation of `place`; a new one after a BYE."""
        talk = self.talks.get(place)
        if talk is None or talk.ended:
            if talk is not None:
                talk.end()
            talk = self.talks[place] = self.base.conversation()
        return talk.say(line)

    def addressed(self, text):
        """The rest of a channel line that starts with the bot's nick, else None."""
        nick = self.connection.get_nickname()
        head = text[:len(nick)]
        if irc.strings.lower(head) != irc.strings.lower(nick):
            return None
        rest = text[len(nick):]
        if rest[:1] in (":", ","):
            return rest[1:].strip()
        return None

    def answer(self, target, answer):
        """The answer where the line came from; a command's empty answer sends nothing."""
        for part in _parts(answer):
            if part:
                self.connection.privmsg(target, part)

    def on_nicknameinuse(self, connection, event):
        connection.nick(connection.get_nickname() + "_")

    def on_welcome(self, connection, event):
        for channel in self.wanted_channels:
            connection.join(channel)

    def on_pubmsg(self, connection, event):
        channel = event.target
        text = event.arguments[0]
        place = ("channel", irc.strings.lower(channel))
        line = self.addressed(text)
        if line is not None:
            said = self.turn(place, line)
            if said:
                self.answer(channel, event.source.nick + ": " + said)
        elif self.learn_all:
            self.turn(place, text)

    def on_privmsg(self, connection, event):
        nick = event.source.nick
        self.answer(nick, self.turn(("private", irc.strings.lower(nick)), event.arguments[0]))


def main():
    parser = argparse.ArgumentParser(description="DUVO in IRC channels.")
    parser.add_argument("--server", required=True)
    parser.add_argument("--port", type=int, default=6667)
    parser.add_argument("--nick", required=True)
    parser.add_argument("--directory", default=".", help="where the knowledge base is")
    parser.add_argument("--extension", default="", help="the base's extension, as duvo's argument")
    parser.add_argument("--learn-all", action="store_true",
                        help="learn from every channel line, not only those to the bot")
    parser.add_argument("--seed", type=int, default=0,
                        help="the seed of the answer choice; 0 takes it from the clock")
    parser.add_argument("--reconnect", type=int, default=30, metavar="SECONDS",
                        help="how long to wait before connecting again")
    parser.add_argument("channels", nargs="+", metavar="CHANNEL")
    options = parser.parse_args()

    def stop(number, frame):
        raise SystemExit(0)

    signal.signal(signal.SIGTERM, stop)
    try:
        base = duvo.open_base(options.directory, options.extension, seed=options.seed)
    except duvo.Error as error:
        print("irc_bot: %s" % error, file=sys.stderr)
        return 1
    with base:
        bot = Bot(base, options.server, options.port, options.nick, options.channels,
                  options.learn_all, options.reconnect)
        try:
            bot.start()
        except KeyboardInterrupt:
            pass
        except duvo.Error as error:
            print("irc_bot: %s" % error, file=sys.stderr)
            return 1
        finally:
            for talk in bot.talks.values():
                talk.end()
            if bot.connection.is_connected():
                bot.connection.disconnect("BYE.....")
    return 0


if __name__ == "__main__":
    sys.exit(main())
