"""People on an IRC server who talk with the bot; each waits for what the bot must do.

    irc_clients.py PORT BOT_NICK SCENARIO [BOT_LOG]

The scenarios:
  talk, again  Alice in #one and #two, Bob in #one, and both privately (before and after
               the server went away).
  formatted    Alice's lines in the colours and other formatting codes of IRC clients.
  print        PRINT, in #one and privately, and the lines after it.
  kick         an IRC operator (op/op) kicks the bot out of #one; it comes back.
  idle         Alice's private conversation falls silent until BOT_LOG says the bot
               ended it; Bob's channel conversation goes on.
  nick         BOT_NICK is three nicks, held by others when their bots come: "ready" is
               written once they are held; the bots must answer under the nicks they
               get, then take back their own when the first holder quits and the
               second changes nick in #one, and when the third, in no channel, quits.

Writes each turn the bot took, in the order it took them, as
"answered<TAB>place<TAB>line<TAB>answer", "quiet<TAB>place<TAB>line" (a turn whose answer
the bot keeps: a channel line not addressed to it, or a command) or "ended<TAB>place"
(the bot ended the conversation); a place is a channel or "private:NICK". Each person
connects from an address of their own (127.0.0.2, ...). Problems go to the standard
error, with exit status 1.
"""

import sys
import time

import irc.client
import irc.connection
import irc.strings

DEADLINE = 120  # seconds for any one thing to happen, on a loaded machine

port = int(sys.argv[1])
bot = sys.argv[2]
scenario = sys.argv[3]
bot_log = sys.argv[4] if len(sys.argv) > 4 else None

reactor = irc.client.IRC()
heard = []       # (receiver, where, sender, text): every message the people got, in order
joined = []      # (receiver, channel, nick): every join the people saw
members = {}     # (receiver, channel) -> folded nicks there, as the receiver knows them
names = {}       # connection -> the person's name
operators = set()
welcomed = set()  # the people the server has taken in
problems = []


def fold(text):
    return irc.strings.lower(text)


def on_message(connection, event):
    where = event.target if irc.client.is_channel(event.target) else "private"
    heard.append((names[connection], fold(where), fold(event.source.nick), event.arguments[0]))


def on_join(connection, event):
    joined.append((names[connection], fold(event.target), fold(event.source.nick)))
    members.setdefault((names[connection], fold(event.target)), set()).add(
        fold(event.source.nick))


def on_namreply(connection, event):
    there = members.setdefault((names[connection], fold(event.arguments[1])), set())
    for nick in event.arguments[2].split():
        there.add(fold(nick.lstrip("@+")))


def on_gone(connection, event):
    nick = fold(event.arguments[0] if event.type == "kick" else event.source.nick)
    for (receiver, channel), there in members.items():
        if receiver == names[connection] and (event.type == "quit" or channel == fold(event.target)):
            there.discard(nick)


def on_nick(connection, event):
    for (receiver, channel), there in members.items():
        if receiver == names[connection] and fold(event.source.nick) in there:
            there.discard(fold(event.source.nick))
            there.add(fold(event.target))


def on_youreoper(connection, event):
    operators.add(names[connection])


def on_welcome(connection, event):
    welcomed.add(names[connection])


for kind in ("pubmsg", "privmsg"):
    reactor.add_global_handler(kind, on_message)
for kind in ("part", "kick", "quit"):
    reactor.add_global_handler(kind, on_gone)
reactor.add_global_handler("join", on_join)
reactor.add_global_handler("namreply", on_namreply)
reactor.add_global_handler("nick", on_nick)
reactor.add_global_handler("youreoper", on_youreoper)
reactor.add_global_handler("welcome", on_welcome)


def wait_for(what, done):
    deadline = time.monotonic() + DEADLINE
    while not done():
        if time.monotonic() > deadline:
            sys.exit("irc_clients: no %s within %d s" % (what, DEADLINE))
        reactor.process_once(0.05)


ADDRESSES = {"alice": "127.0.0.2", "bob": "127.0.0.3", "oper": "127.0.0.4"}


def connect(person, channels, nick=None, address=None):
    connection = reactor.server()
    names[connection] = person
    connection.connect("127.0.0.1", port, nick or person,
                       connect_factory=irc.connection.Factory(
                           bind_address=(address or ADDRESSES[person], 0)))
    for channel in channels:
        connection.join(channel)
    return connection


def there(person, channel, nick):
    return fold(nick) in members.get((person, fold(channel)), set())


def said_to(person, where, sender):
    return [text for receiver, place, source, text in heard
            if receiver == person and place == fold(where) and source == fold(sender)]


def bot_log_holds(line):
    with open(bot_log, encoding="utf-8", errors="replace") as log:
        return line + "\n" in log.read()


people = {}      # person -> connection
in_channel = {}  # channel -> the people in it
expected = {}    # (receiver, where) -> texts the bot should have sent there


def join_people(plan):
    for person, channels in plan.items():
        people[person] = connect(person, channels)
        for channel in channels:
            in_channel.setdefault(channel, []).append(person)
    wait_for("bot in the channels", lambda: all(
        there(person, channel, bot) for person, channels in plan.items() for channel in channels))


def turn(person, place, text, line=None, answered=True):
    """`person` says `text` in `place` (a channel, or "private"). With `line`, what the
    bot takes for its turn, the line is to the bot and, unless not `answered` (a command),
    its answer is awaited."""
    connection = people[person]
    target = bot if place == "private" else place
    name = "private:" + person if place == "private" else place
    if line is None or not answered:
        connection.privmsg(target, text)
        print("quiet\t%s\t%s" % (name, text if line is None else line))
        return
    before = len(said_to(person, place, bot))
    connection.privmsg(target, text)
    wait_for("answer to %s's %r" % (person, text), lambda: len(said_to(person, place, bot)) > before)
    sent = said_to(person, place, bot)[before]
    answer = sent
    if place != "private":
        prefix = person + ": "
        if not answer.startswith(prefix):
            problems.append("the answer %r in %s is not to %s" % (answer, place, person))
        answer = answer[len(prefix):]
        receivers = in_channel[place]
    else:
        receivers = [person]
    for receiver in receivers:
        expected.setdefault((receiver, place), []).append(sent)
    print("answered\t%s\t%s\t%s" % (name, line, answer))


def each_answer_once():
    """Every answer has been sent once, where it belongs, and nowhere else (the copies
    in a channel reach the others when they do)."""
    def count(receiver, where):
        return len(said_to(receiver, where, bot))

    wait_for("all answers", lambda: all(count(r, w) >= len(texts) for (r, w), texts in expected.items()))
    got = {}
    for receiver, where, sender, text in heard:
        if sender == fold(bot):
            got.setdefault((receiver, where), []).append(text)
    for key in set(got) | set(expected):
        if got.get(key, []) != expected.get(key, []):
            problems.append("%s in %s got %r, not %r" % (key[0], key[1], got.get(key), expected.get(key)))


def talk():
    join_people({"alice": ["#one", "#two"], "bob": ["#one"]})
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


def again():
    join_people({"alice": ["#one", "#two"], "bob": ["#one"]})
    turn("alice", "#one", "duvo: Hello again.", "Hello again.")
    turn("bob", "private", "Good night.", "Good night.")


# What a line in formatting codes is taken as: its text alone.
FORMATTED = [
    ("duvo: \x0304red\x03 roses", "red roses"),
    ("duvo: \x0312,04blue on red\x03 and \x035green", "blue on red and green"),
    ("\x02duvo\x02: \x02bold\x02 \x1ditalic\x1d \x1funderline\x1f", "bold italic underline"),
    ("duvo: \x1estruck\x1e \x11mono\x11 \x16reversed\x16 \x0fplain", "struck mono reversed plain"),
    ("duvo: \x04FF8800orange\x04 and \x04ff8800,000000orange on black", "orange and orange on black"),
    # Two digits at most, and a comma only before a background.
    ("duvo: \x03123 \x03,5 \x0304,text", "3 ,5 ,text"),
]


def formatted():
    join_people({"alice": ["#one"]})
    for text, line in FORMATTED:
        turn("alice", "#one", text, line)
    turn("alice", "#one", "\x0303Tea\x03 is \x02hot\x02.", "Tea is hot.", answered=False)
    turn("alice", "#one", "duvo: \x0303Tea\x03?", "Tea?")
    turn("alice", "private", "\x0304,01Good\x0f \x1dnight\x1d.", "Good night.")


def printing():
    join_people({"alice": ["#one"]})
    turn("alice", "#one", "duvo: PRINT", "PRINT", answered=False)
    turn("alice", "#one", "duvo: Hello", "Hello")
    turn("alice", "private", " print! ", " print! ", answered=False)
    turn("alice", "private", "Who are you?", "Who are you?")
    turn("alice", "#one", "duvo: How are you?", "How are you?")
    turn("alice", "private", "NOPRINT", "NOPRINT", answered=False)
    turn("alice", "private", "Fine.", "Fine.")


def kick():
    join_people({"alice": ["#one"], "oper": []})
    people["oper"].oper("op", "op")
    wait_for("oper an IRC operator", lambda: "oper" in operators)
    people["oper"].join("#one")
    in_channel["#one"].append("oper")
    wait_for("oper in #one", lambda: there("alice", "#one", "oper"))
    turn("alice", "#one", "duvo: Hello", "Hello")
    back = joined.count(("alice", "#one", fold(bot)))
    people["oper"].kick("#one", bot, "out you go")
    wait_for("the bot kicked", lambda: not there("alice", "#one", bot))
    wait_for("the bot back in #one", lambda: joined.count(("alice", "#one", fold(bot))) > back)
    turn("alice", "#one", "duvo: Are you back?", "Are you back?")


def idle():
    # With learning off before the silence, what is said after it is learned only in a
    # new conversation. Each NOLEARN goes out with the line after it, so that no silence
    # falls between them.
    join_people({"alice": [], "bob": ["#one"]})
    turn("bob", "#one", "duvo: NOLEARN", "NOLEARN", answered=False)
    turn("bob", "#one", "duvo: Hello", "Hello")
    turn("alice", "private", "NOLEARN", "NOLEARN", answered=False)
    turn("alice", "private", "Hello", "Hello")
    wait_for("the end of Alice's conversation in the bot's log", lambda: bot_log_holds(
        "irc_bot: ended the conversation with alice after 1 s of silence"))
    print("ended\tprivate:alice")
    turn("alice", "private", "Good night.", "Good night.")
    turn("bob", "#one", "duvo: How are you?", "How are you?")


def ask(person, where, nick, text):
    """`person` says `text` to the bot that is `nick` now, in `where` (a channel or
    "private"), and waits for its answer there."""
    before = len(said_to(person, where, nick))
    people[person].privmsg(nick if where == "private" else where, text)
    wait_for("%s's answer to %r" % (nick, text), lambda: len(said_to(person, where, nick)) > before)
    answer = said_to(person, where, nick)[before]
    if where != "private" and not answer.startswith(person + ": "):
        problems.append("%s's answer %r in %s is not to %s" % (nick, answer, where, person))


def nick():
    freed_by_quit, freed_by_rename, held_out_of_sight = bots = bot.split(",")
    people["alice"] = connect("alice", ["#one"])
    holders = {}
    for number, held in enumerate(bots):
        holders[held] = connect(held, ["#one"] if held != held_out_of_sight else [], held,
                                "127.0.0.%d" % (5 + number))
    wait_for("the nicks held", lambda: set(holders) <= welcomed and all(
        there("alice", "#one", held) for held in (freed_by_quit, freed_by_rename)))
    print("ready", flush=True)
    wait_for("the bots in #one", lambda: all(there("alice", "#one", b + "_") for b in bots))
    for wanted in bots:
        ask("alice", "#one", wanted + "_", wanted + "_: Hello")
        ask("alice", "private", wanted + "_", "Hello")
    holders[freed_by_quit].quit("bye")
    holders[freed_by_rename].nick("other")
    holders[held_out_of_sight].quit("bye")
    wait_for("the bots under their own nicks", lambda: all(
        there("alice", "#one", b) and not there("alice", "#one", b + "_") for b in bots))
    for wanted in bots:
        ask("alice", "#one", wanted, wanted + ": How are you?")
        ask("alice", "private", wanted, "How are you?")


SCENARIOS = {"talk": talk, "again": again, "formatted": formatted, "print": printing,
             "kick": kick, "idle": idle, "nick": nick}
SCENARIOS[scenario]()
if scenario != "nick":
    each_answer_once()
for connection in names:
    if connection.is_connected():
        connection.quit("done")
for problem in problems:
    print("irc_clients: " + problem, file=sys.stderr)
sys.exit(1 if problems else 0)
