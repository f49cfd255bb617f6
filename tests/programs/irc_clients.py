"""Two people on an IRC server who talk with the bot: Alice in #one and #two, Bob in #one,
and both privately. Each line to the bot waits for its one answer in the right place.

    irc_clients.py PORT BOT_NICK talk|again

Writes each turn the bot took, in the order it took them, as
"answered<TAB>place<TAB>line<TAB>answer" or "quiet<TAB>place<TAB>line" (a channel line
not addressed to the bot, which only learns from it); a place is a channel or
"private:NICK". Problems go to the standard error, with exit status 1.
"""

import sys
import time

import irc.client

DEADLINE = 120  # seconds for any one thing to happen, on a loaded machine

port = int(sys.argv[1])
bot = sys.argv[2]
phase = sys.argv[3]

reactor = irc.client.IRC()
seen = {}        # (receiver, where) -> texts the bot sent there
members = {}     # (receiver, channel) -> nicks there, as the receiver knows them
problems = []


def on_message(connection, event):
    if event.source.nick.lower() != bot.lower():
        return
    where = event.target if irc.client.is_channel(event.target) else "private"
    seen.setdefault((connection.get_nickname(), where.lower()), []).append(event.arguments[0])


def on_join(connection, event):
    members.setdefault((connection.get_nickname(), event.target.lower()), set()).add(
        event.source.nick.lower())


def on_namreply(connection, event):
    names = members.setdefault((connection.get_nickname(), event.arguments[1].lower()), set())
    for nick in event.arguments[2].split():
        names.add(nick.lstrip("@+").lower())


for kind in ("pubmsg", "privmsg"):
    reactor.add_global_handler(kind, on_message)
reactor.add_global_handler("join", on_join)
reactor.add_global_handler("namreply", on_namreply)


def wait_for(what, done):
    deadline = time.monotonic() + DEADLINE
    while not done():
        if time.monotonic() > deadline:
            sys.exit("irc_clients: no %s within %d s" % (what, DEADLINE))
        reactor.process_once(0.05)


def connect(nick, channels):
    connection = reactor.server().connect("127.0.0.1", port, nick)
    for channel in channels:
        connection.join(channel)
    return connection


people = {"alice": connect("alice", ["#one", "#two"]), "bob": connect("bob", ["#one"])}
wait_for("bot in the channels", lambda: all(
    bot.lower() in members.get((person, channel), set())
    for person, channel in (("alice", "#one"), ("alice", "#two"), ("bob", "#one"))))

expected = {}  # (receiver, where) -> texts the bot should have sent there
in_channel = {"#one": ["alice", "bob"], "#two": ["alice"]}


def count(receiver, where):
    return len(seen.get((receiver, where), []))


def turn(person, place, text, line=None):
    """`person` says `text` in `place` (a channel, or "private"); with `line`, what the
    bot takes for its turn, the line is to the bot and its answer awaited."""
    connection = people[person]
    target = bot if place == "private" else place
    name = "private:" + person if place == "private" else place
    if line is None:
        connection.privmsg(target, text)
        print("quiet\t%s\t%s" % (name, text))
        return
    before = count(person, place)
    connection.privmsg(target, text)
    wait_for("answer to %s's %r" % (person, text), lambda: count(person, place) > before)
    answer = seen[(person, place)][before]
    if place != "private":
        prefix = person + ": "
        if not answer.startswith(prefix):
            problems.append("the answer %r in %s is not to %s" % (answer, place, person))
        answer = answer[len(prefix):]
        receivers = in_channel[place]
    else:
        receivers = [person]
    for receiver in receivers:
        expected.setdefault((receiver, place), []).append(seen[(person, place)][before])
    print("answered\t%s\t%s\t%s" % (name, line, answer))


if phase == "talk":
    turn("alice", "#one", "duvo: Hello", "Hello")
    turn("alice", "#two", "duvo: How are you?", "How are you?")
    turn("bob", "#one", "duvo: Who are you?", "Who are you?")
    turn("alice", "private", "I am Alice.", "I am Alice.")
    turn("bob", "#one", "I like tea.")
    turn("bob", "#one", "duvo, Do you like tea?", "Do you like tea?")
    turn("alice", "#two", "duvo: Fine, thanks.", "Fine, thanks.")
    turn("alice", "#two", "duvo: BYE", "BYE")
    turn("alice", "#two", "duvo: Hello", "Hello")
    turn("bob", "private", "Hello there.", "Hello there.")
    turn("alice", "private", "Who are you?", "Who are you?")
    turn("alice", "#one", "DUVO: How are you?", "How are you?")
else:
    turn("alice", "#one", "duvo: Hello again.", "Hello again.")
    turn("bob", "private", "Good night.", "Good night.")

# Bob's copies of the answers in #one, which he need not have had yet; then every answer
# has been sent once, where it belongs, and nowhere else.
wait_for("all answers", lambda: all(count(r, w) >= len(texts) for (r, w), texts in expected.items()))
for key in set(seen) | set(expected):
    if seen.get(key, []) != expected.get(key, []):
        problems.append("%s in %s got %r, not %r" % (key[0], key[1], seen.get(key), expected.get(key)))
for connection in people.values():
    connection.quit("done")
for problem in problems:
    print("irc_clients: " + problem, file=sys.stderr)
sys.exit(1 if problems else 0)
