#!/usr/bin/python3
"""irc_bot: DUVO in IRC channels, one knowledge base for every conversation.

    python3 irc_bot.py --server HOST [--port PORT] --nick NICK [--directory DIR]
                       [--extension EXT] [--learn-all] [--seed N] [--reconnect SECONDS]
                       [--rejoin SECONDS] [--nick-retry SECONDS] [--idle-timeout SECONDS]
                       CHANNEL...

The bot joins the channels given and keeps one conversation per channel and one per
person who writes to it privately, all learning into the same knowledge base. A line
that starts with its nick ("duvo: hello") in a channel, or any private line, is one turn
of that conversation, and the answer goes back where the line came from. With
--learn-all every other line of a channel is a turn too, whose answer the bot keeps to
itself. The colours, bold and other formatting codes of IRC clients are taken out of a
line first, so that only its text is learned. BYE ends a conversation; the next line
starts a new one at the greeting. A private conversation silent for --idle-timeout
seconds (1800) ends as with BYE. The bot has no printer: PRINT and NOPRINT are taken as
commands and change nothing.

When the server goes away or cannot be reached, the bot tries again every --reconnect
seconds (30) and rejoins its channels. Kicked from a channel, it joins it again after
--rejoin seconds (10). When its nick is taken it talks as the nick with "_" added (and
answers the lines that start with that one), and takes its own back when its holder
leaves or changes nick in a channel the bot is in, and otherwise by asking for it every
--nick-retry seconds (60).

It writes one line to the standard error when it has connected, joined, left, been
kicked from or could not join a channel, lost the connection or failed to connect (with
the wait before the next try), changed its nick, or ended a silent private conversation. SIGINT or
SIGTERM leaves the channels, saves the base and ends the bot.

It needs Debian's python3-irc and the duvo module (libduvo).
"""

import argparse
import re
import signal
import sys
import time

import irc.buffer
import irc.client
import irc.connection
import irc.strings

import duvo

# An IRC line holds 512 bytes with the command and the target; an answer longer than
# this goes out in parts.
_LONGEST_TEXT = 400

# The longest any wait may be set to: a year, as duvod allows for its idle time.
_LONGEST_WAIT = 31536000

# The formatting codes of IRC clients: a colour (\x03 with up to two digits of
# foreground and, after a comma, of background), a colour in hex (\x04 RRGGBB[,RRGGBB]),
# and the switches for bold, italic, underline, strikethrough, monospace, reverse and
# the reset of them all.
_FORMATTING = re.compile(
    "\x03(?:[0-9]{1,2}(?:,[0-9]{1,2})?)?"
    "|\x04(?:[0-9A-Fa-f]{6}(?:,[0-9A-Fa-f]{6})?)?"
    "|[\x02\x1d\x1f\x1e\x11\x16\x0f]")

# How long a connection may take to be made before it counts as failed.
_CONNECT_TIME_LIMIT = 30

# How long the bot waits, at its end, for the server to see it leave.
_GOODBYE_TIME_LIMIT = 2

# What the bot says as it leaves, as duvo says at BYE.
_FAREWELL = "BYE....."


def plain_text(text):
    """`text` without the formatting codes of IRC clients, and without NUL characters,
    which cannot be typed and which the duvo module refuses."""
    return _FORMATTING.sub("", text).replace("\0", "")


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


def _log(text):
    print("irc_bot: " + text, file=sys.stderr, flush=True)


def _same_nick(one, other):
    return irc.strings.lower(one) == irc.strings.lower(other)


def _limited_connect(sock):
    sock.settimeout(_CONNECT_TIME_LIMIT)
    return sock


class _LenientLines(irc.buffer.DecodingLineBuffer):
    errors = "replace"


class Bot(irc.client.SimpleIRCClient):
    def __init__(self, base, options):
        super().__init__()
        # Lines that are not UTF-8 are taken with their bad bytes replaced, not dropped.
        self.connection.buffer_class = _LenientLines
        self.reactor = getattr(self, "reactor", None) or self.ircobj
        self.base = base
        self.options = options
        self.server = (options.server, options.port)
        self.wanted_nick = options.nick
        self.talks = {}       # ("channel" or "private", folded name) -> duvo.Conversation
        self.last_line = {}   # private place -> (monotonic time of its last line, nick)
        self.joined = set()   # folded names of the channels the bot is in
        self.registered = False
        self.trying_nick = options.nick
        self.connect_due = False
        self.server_said = ""  # the server's ERROR text, if it gave one before hanging up
        self.stopping = False
        self._every(1, self.end_silent_conversations)
        self._every(options.nick_retry, self.ask_for_nick)

    # The scheduling of the installed python3-irc: the reactor's scheduler where there is
    # one, else the older calls of the reactor itself.
    def _after(self, seconds, function, *arguments):
        scheduler = getattr(self.reactor, "scheduler", None)
        if scheduler is not None:
            scheduler.execute_after(seconds, lambda: function(*arguments))
        else:
            self.reactor.execute_delayed(seconds, function, arguments)

    def _every(self, seconds, function):
        scheduler = getattr(self.reactor, "scheduler", None)
        if scheduler is not None:
            scheduler.execute_every(seconds, function)
        else:
            self.reactor.execute_every(seconds, function)

    def _send(self, call, *arguments):
        """A command to the server, unless the connection has gone (it may go during any
        send; the bot connects again then). A command the library refuses to send (too
        long, a line end inside) is left out and named, and the bot goes on."""
        if self.connection.is_connected():
            try:
                call(*arguments)
            except irc.client.ServerNotConnectedError:
                pass
            except (irc.client.MessageTooLong, irc.client.InvalidCharacters) as error:
                _log("not sent: %s" % error)

    def where(self):
        return "%s port %d" % self.server

    def connect_now(self):
        """Connects, or says why not and tries again after --reconnect seconds."""
        self.connect_due = False
        if self.stopping or self.connection.is_connected():
            return
        self.registered = False
        self.trying_nick = self.wanted_nick
        self.server_said = ""
        try:
            self.connection.connect(self.server[0], self.server[1], self.wanted_nick,
                                    ircname="DUVO",
                                    connect_factory=irc.connection.Factory(
                                        wrapper=_limited_connect))
        except irc.client.ServerConnectionError as error:
            self.connect_later("cannot connect to %s (%s)" % (self.where(), error),
                               "trying again")
            return
        if self.connection.is_connected():
            self.connection.socket.settimeout(None)  # the time limit was for connecting

    def connect_later(self, why, what):
        _log("%s; %s in %d s" % (why, what, self.options.reconnect))
        if not self.connect_due:
            self.connect_due = True
            self._after(self.options.reconnect, self.connect_now)

    def turn(self, place, line):
        """One turn of the conversation of `place`; a new one after a BYE."""
        talk = self.talks.get(place)
        if talk is None or talk.ended:
            if talk is not None:
                talk.end()
            talk = self.talks[place] = self.base.conversation()
        said = talk.say(line)
        if said == "":
            # A command. Whatever it was, the printer copy stays off: strangers' lines
            # never reach a device of this machine, and nothing waits on one.
            talk.say("NOPRINT")
        return said

    def end_silent_conversations(self):
        now = time.monotonic()
        for place, (last, nick) in list(self.last_line.items()):
            if now - last < self.options.idle_timeout:
                continue
            del self.last_line[place]
            talk = self.talks.pop(place, None)
            if talk is None:
                continue
            if not talk.ended:  # else BYE ended it, and it is only let go
                _log("ended the conversation with %s after %d s of silence"
                     % (nick, self.options.idle_timeout))
            talk.end()

    def ask_for_nick(self):
        """Asks for the bot's own nick when it talks under another."""
        if (self.registered and not self.stopping
                and not _same_nick(self.connection.get_nickname(), self.wanted_nick)):
            self._send(self.connection.nick, self.wanted_nick)

    def addressed(self, text):
        """The rest of a channel line that starts with the bot's nick, else None."""
        nick = self.connection.get_nickname()
        head = text[:len(nick)]
        if not _same_nick(head, nick):
            return None
        rest = text[len(nick):]
        if rest[:1] in (":", ","):
            return rest[1:].strip()
        return None

    def answer(self, target, answer):
        """The answer where the line came from; a command's empty answer sends nothing."""
        for part in _parts(answer):
            if part:
                self._send(self.connection.privmsg, target, part)

    def is_me(self, nick):
        return _same_nick(nick, self.connection.get_nickname())

    def on_nicknameinuse(self, connection, event):
        # While registering, another nick to go on with; later, the answer to asking for
        # its own, which is still taken.
        if not self.registered:
            self.trying_nick += "_"
            self._send(connection.nick, self.trying_nick)

    on_nickcollision = on_nicknameinuse
    on_unavailresource = on_nicknameinuse

    def on_erroneusnickname(self, connection, event):
        _log("the server refuses the nick %s" % ": ".join(event.arguments))

    def on_welcome(self, connection, event):
        self.registered = True
        nick = connection.get_nickname()
        if _same_nick(nick, self.wanted_nick):
            _log("connected to %s as %s" % (self.where(), nick))
        else:
            _log("connected to %s as %s (%s is taken)" % (self.where(), nick, self.wanted_nick))
        for channel in self.options.channels:
            self._send(connection.join, channel)

    def on_join(self, connection, event):
        if self.is_me(event.source.nick):
            self.joined.add(irc.strings.lower(event.target))
            _log("joined %s" % event.target)

    def on_part(self, connection, event):
        if self.is_me(event.source.nick):
            self.joined.discard(irc.strings.lower(event.target))
            _log("left %s" % event.target)

    def on_kick(self, connection, event):
        if not self.is_me(event.arguments[0]):
            return
        channel = event.target
        self.joined.discard(irc.strings.lower(channel))
        reason = event.arguments[1] if len(event.arguments) > 1 else ""
        _log("kicked from %s by %s (%s); joining again in %d s"
             % (channel, event.source.nick, reason, self.options.rejoin))
        self._after(self.options.rejoin, self.rejoin, channel)

    def rejoin(self, channel):
        if (self.registered and not self.stopping
                and irc.strings.lower(channel) not in self.joined):
            self._send(self.connection.join, channel)

    def cannot_join(self, connection, event):
        _log("cannot join %s" % ": ".join(event.arguments))

    on_bannedfromchan = on_inviteonlychan = on_badchannelkey = cannot_join
    on_channelisfull = on_nosuchchannel = on_toomanychannels = cannot_join

    def on_nick(self, connection, event):
        if self.is_me(event.target):
            _log("talking as %s" % event.target)
        elif (_same_nick(event.source.nick, self.wanted_nick)
              and not _same_nick(event.target, self.wanted_nick)):
            self.ask_for_nick()  # its holder has let it go

    def on_quit(self, connection, event):
        if _same_nick(event.source.nick, self.wanted_nick):
            self.ask_for_nick()

    def on_ctcp(self, connection, event):
        # The two questions IRC clients ask of everyone. A PING's token is sent back only
        # when it is short and printable: a stranger's text is never sent as a command.
        if event.arguments[0] == "VERSION":
            self._send(connection.ctcp_reply, event.source.nick, "VERSION DUVO irc_bot")
        elif event.arguments[0] == "PING" and len(event.arguments) > 1:
            token = event.arguments[1]
            if len(token) <= 32 and token.isprintable():
                self._send(connection.ctcp_reply, event.source.nick, "PING " + token)

    def on_error(self, connection, event):
        self.server_said = event.target or ""

    def on_disconnect(self, connection, event):
        self.registered = False
        self.joined.clear()
        if self.stopping:
            return
        why = self.server_said or (event.arguments[0] if event.arguments else "")
        self.connect_later("lost the connection to %s (%s)" % (self.where(), why),
                           "connecting again")

    def on_pubmsg(self, connection, event):
        if self.stopping:
            return  # leaving: no turn whose answer could not go out
        channel = event.target
        text = plain_text(event.arguments[0])
        place = ("channel", irc.strings.lower(channel))
        line = self.addressed(text)
        if line is not None:
            said = self.turn(place, line)
            if said:
                self.answer(channel, event.source.nick + ": " + said)
        elif self.options.learn_all:
            self.turn(place, text)

    def on_privmsg(self, connection, event):
        if self.stopping:
            return
        nick = event.source.nick
        place = ("private", irc.strings.lower(nick))
        self.last_line[place] = (time.monotonic(), nick)
        self.answer(nick, self.turn(place, plain_text(event.arguments[0])))

    def run(self):
        self.connect_now()
        while not self.stopping:
            self.reactor.process_once(0.2)

    def leave(self):
        """Leaves the channels and the server, and waits a little for the server to
        see it go."""
        if not self.connection.is_connected():
            return
        for channel in sorted(self.joined):
            self._send(self.connection.send_raw, "PART %s :%s" % (channel, _FAREWELL))
        self._send(self.connection.quit, _FAREWELL)
        deadline = time.monotonic() + _GOODBYE_TIME_LIMIT
        while self.connection.is_connected() and time.monotonic() < deadline:
            self.reactor.process_once(0.1)
        self.connection.disconnect(_FAREWELL)


def _seconds(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("not a number of seconds: %r" % text)
    if not 1 <= value <= _LONGEST_WAIT:
        raise argparse.ArgumentTypeError("%d is not from 1 to %d" % (value, _LONGEST_WAIT))
    return value


def main():
    parser = argparse.ArgumentParser(
        prog="irc_bot.py", description=__doc__.split("\n\n", 2)[2],
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--server", required=True, metavar="HOST", help="the IRC server")
    parser.add_argument("--port", type=int, default=6667, help="its port (6667)")
    parser.add_argument("--nick", required=True, help="the bot's nick, by which it is addressed")
    parser.add_argument("--directory", default=".", metavar="DIR",
                        help="where the knowledge base is (.)")
    parser.add_argument("--extension", default="", metavar="EXT",
                        help="the base's extension, as duvo's argument")
    parser.add_argument("--learn-all", action="store_true",
                        help="learn from every channel line, not only those to the bot")
    parser.add_argument("--seed", type=int, default=0, metavar="N",
                        help="the seed of the answer choice; 0 takes it from the clock")
    parser.add_argument("--reconnect", type=_seconds, default=30, metavar="SECONDS",
                        help="how long to wait before connecting again (30)")
    parser.add_argument("--rejoin", type=_seconds, default=10, metavar="SECONDS",
                        help="how long to wait before joining a channel again after a kick (10)")
    parser.add_argument("--nick-retry", type=_seconds, default=60, metavar="SECONDS",
                        help="how often to ask for its nick while another holds it (60)")
    parser.add_argument("--idle-timeout", type=_seconds, default=1800, metavar="SECONDS",
                        help="end a private conversation silent this long, as BYE (1800)")
    parser.add_argument("channels", nargs="+", metavar="CHANNEL", help="the channels to join")
    options = parser.parse_args()

    try:
        base = duvo.open_base(options.directory, options.extension, seed=options.seed)
    except (duvo.Error, ValueError) as error:
        print("irc_bot: %s" % error, file=sys.stderr)
        return 1
    with base:
        bot = Bot(base, options)

        def stop(number, frame):
            bot.stopping = True

        signal.signal(signal.SIGTERM, stop)
        signal.signal(signal.SIGINT, stop)
        try:
            bot.run()
            bot.leave()
        except duvo.Error as error:
            print("irc_bot: %s" % error, file=sys.stderr)
            return 1
        finally:
            for talk in bot.talks.values():
                talk.end()
            if bot.connection.is_connected():
                bot.connection.disconnect(_FAREWELL)
    return 0


if __name__ == "__main__":
    sys.exit(main())
