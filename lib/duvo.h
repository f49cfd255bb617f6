/*
 * duvo.h: the DUVO conversation for other programs, as a C library (libduvo).
 *
 * A session talks to one knowledge base, the four files DUVO1 to DUVO4 that duvoinit
 * creates, exactly as `duvo` does in line mode: each line said is one turn of the
 * conversation (a command, or a sentence that is learned and answered), the same lines
 * leave the same files, and with the same seed they get the same answers.
 *
 *     duvo_session* bot;
 *     char answer[DUVO_ANSWER_SIZE];
 *     size_t length;
 *     if (duvo_open(".", "tst", 0, &bot) != DUVO_OK) {
 *         fprintf(stderr, "%s\n", duvo_last_error_message());
 *         return 1;
 *     }
 *     if (duvo_say(bot, "Hello", answer, sizeof answer, &length) == DUVO_OK) puts(answer);
 *     duvo_close(bot);
 *
 * Since 1.1 one knowledge base can hold many conversations at once, each with its own
 * history (what was said last), its own LEARN/NOLEARN switch and its own PRINT/NOPRINT
 * mode, all learning into the same files:
 *
 *     duvo_base* base;
 *     duvo_conversation *alice, *bob;
 *     duvo_base_open(".", "tst", 0, &base);
 *     duvo_conversation_start(base, &alice);
 *     duvo_conversation_start(base, &bob);
 *     duvo_conversation_say(alice, "Hello", answer, sizeof answer, &length);
 *     duvo_conversation_say(bob, "Who are you?", answer, sizeof answer, &length);
 *     duvo_conversation_end(alice);
 *     duvo_conversation_end(bob);
 *     duvo_base_close(base);
 *
 * Texts are UTF-8. Every function returns DUVO_OK or one of the error codes below, and
 * on an error duvo_last_error_message() says what went wrong; nothing in the library
 * ends the program. A session is used by one thread at a time; sessions on different
 * knowledge bases may run in parallel threads. A knowledge base is held by one session,
 * base or program at a time: opening one that another holds fails with DUVO_ERROR_IN_USE.
 *
 * A session or base belongs to the process that opened it. In a child made by fork() its
 * copy cannot be used: every call on it is refused with DUVO_ERROR_CLOSED and touches
 * nothing (no file is read or written, no counter saved), duvo_ended and
 * duvo_conversation_ended give 1, and duvo_close and duvo_base_close only free the child's
 * copy of the memory (DUVO_ERROR_CLOSED too, saying so); duvo_conversation_end frees the
 * conversation. At the fork the child gives up its copies of the base's descriptors, so a
 * child never holds the base's lock: once the parent closes the base, another program may
 * open it even while the child lives. A fork waits for the calls in progress on the
 * process's bases (a turn, an open, a close) to finish. The child may open a base of its
 * own.
 *
 * What a turn learned is on the disk before duvo_say (or duvo_conversation_say) returns
 * its answer: after a power cut at any moment, the next open finds a sound knowledge base
 * holding every turn whose answer was returned; only the turn in progress may be lost
 * (and the counters, which the next open recovers). Each turn costs one flush of the
 * turn journal DUVOJ.ext.
 *
 * A library session has no printer and no speaker: PRINT and NOPRINT switch the echo as a
 * mode, as line mode does without a printer, and nothing is printed, sounded or waited for.
 *
 * Once a turn or a flush has failed, the knowledge base is failed for every conversation:
 * every later call on it refuses, and its close returns the failure again (nothing has
 * been saved since); the next open finds every turn whose answer was returned.
 */
#ifndef DUVO_H
#define DUVO_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define DUVO_API __attribute__((visibility("default")))
#else
#define DUVO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A buffer of this many bytes holds every answer with its terminating zero byte: 150
 * characters of at most three bytes of UTF-8 each. */
#define DUVO_ANSWER_SIZE 451

enum duvo_status {
    DUVO_OK = 0,
    DUVO_ERROR_ARGUMENT = 1,         /* a null pointer where a value is needed */
    DUVO_ERROR_DATA_FILES = 2,       /* the knowledge base cannot be opened: a file is
                                        missing, unreadable or damaged */
    DUVO_ERROR_IN_USE = 3,           /* another session or program holds the knowledge base */
    DUVO_ERROR_BUFFER_TOO_SMALL = 4, /* the answer buffer holds fewer than DUVO_ANSWER_SIZE
                                        bytes; nothing was said, nothing changed */
    DUVO_ERROR_ENDED = 5,            /* the session has ended ("BYE"); nothing was said */
    DUVO_ERROR_FAILURE = 6,          /* the files failed during the conversation (a full
                                        disk, a write error); the session is over and its
                                        counters are not saved, as in the program */
    DUVO_ERROR_NO_MEMORY = 7,        /* memory ran out; the session is over, as above */
    DUVO_ERROR_CLOSED = 8            /* (1.1) the conversation's knowledge base is closed, by
                                        duvo_base_close or after a failure, or it belongs to
                                        the process that forked this one; nothing was said */
};

typedef struct duvo_session duvo_session;
typedef struct duvo_base duvo_base;                 /* 1.1 */
typedef struct duvo_conversation duvo_conversation; /* 1.1 */

/* The library's version, "MAJOR.MINOR.PATCH". */
DUVO_API const char* duvo_version(void);

/* 1.2: DUVO_ANSWER_SIZE, for callers that cannot read this header (a language's module
 * that loads the library), so that they never carry a copy of the number. */
DUVO_API size_t duvo_answer_size(void);

/* Opens the knowledge base in `directory` (NULL for the current directory) named by
 * `argument` as on duvo's command line (NULL or "" for the files without extension; the
 * first three characters after leading blanks give the extension, so "tst" names
 * DUVO1.TST to DUVO4.TST). The files are opened and locked as the program opens them and
 * never created. `seed` starts the random choice of answers: the same seed on the same
 * files gives the same answers; 0 seeds it from the clock as the program does. The
 * conversation starts at the greeting, "HI THERE!  I'M DUVO!" (duvo_greeting).
 * On success *session is the new session; on failure it is set to NULL. */
DUVO_API int duvo_open(const char* directory, const char* argument, uint32_t seed,
                       duvo_session** session);

/* The greeting that a conversation starts with, as line mode writes it first. */
DUVO_API const char* duvo_greeting(void);

/* Says one line, as if typed at duvo's prompt: characters that cannot be typed there
 * are dropped (line ends among them), at most 150 are kept, and a text that is not valid
 * UTF-8 is taken up to its first bad byte. Writes what line mode would write for it,
 * without a line end and followed by a zero byte, into `answer` (`size` bytes, at least
 * DUVO_ANSWER_SIZE) and its length in bytes into *length (which may be NULL): the answer
 * for a sentence, "" for the commands LINK, PRINT, NOPRINT, LEARN and NOLEARN, and
 * "BYE....." for BYE, which ends the session and saves its counters at once. */
DUVO_API int duvo_say(duvo_session* session, const char* line, char* answer, size_t size,
                      size_t* length);

/* 1 when the session has ended (its last line was BYE, or the files failed), else 0;
 * 0 for NULL. */
DUVO_API int duvo_ended(const duvo_session* session);

/* Ends the session as BYE does, saving its counters unless it has ended already, and
 * frees it; NULL is allowed. The session is freed even when saving fails
 * (DUVO_ERROR_FAILURE), and after a failure of the files in a turn it returns that
 * failure again (DUVO_ERROR_FAILURE or DUVO_ERROR_NO_MEMORY): nothing was saved. */
DUVO_API int duvo_close(duvo_session* session);

/* 1.1: one knowledge base, many conversations.
 *
 * The conversations of one base may be used from different threads at the same time.
 * The base takes one turn at a time, in the order it gets them, and draws every answer
 * from its one random generator in that order: the same seed and the same order of
 * turns give the same answers and the same files. A conversation by itself is used by
 * one thread at a time, and duvo_conversation_end is its last call. */

/* Opens the knowledge base as duvo_open does (the same arguments and errors), without a
 * conversation. On success *base is the new base; on failure it is set to NULL. */
DUVO_API int duvo_base_open(const char* directory, const char* argument, uint32_t seed,
                            duvo_base** base);

/* Starts a new conversation on the base, at the greeting (duvo_greeting), with learning
 * on and the PRINT mode off. On failure *conversation is set to NULL;
 * DUVO_ERROR_CLOSED when the base has closed after a failure. */
DUVO_API int duvo_conversation_start(duvo_base* base, duvo_conversation** conversation);

/* Says one line in the conversation, as duvo_say does in a session. LINK, PRINT,
 * NOPRINT, LEARN and NOLEARN act on this conversation only; BYE answers "BYE....." and
 * ends this conversation only, the base stays open. After BYE the conversation refuses
 * with DUVO_ERROR_ENDED, after its base has closed with DUVO_ERROR_CLOSED. A failure of
 * the files (DUVO_ERROR_FAILURE, DUVO_ERROR_NO_MEMORY) closes the base for all its
 * conversations, without saving its counters. */
DUVO_API int duvo_conversation_say(duvo_conversation* conversation, const char* line, char* answer,
                                   size_t size, size_t* length);

/* 1 when the conversation has ended (BYE) or its base has closed, else 0; 0 for NULL. */
DUVO_API int duvo_conversation_ended(const duvo_conversation* conversation);

/* Ends the conversation as BYE does and frees it; NULL is allowed. It may be called
 * before or after its base's close. */
DUVO_API int duvo_conversation_end(duvo_conversation* conversation);

/* Closes the base: the conversations still open end (each is still freed by
 * duvo_conversation_end), the counters are saved and the files closed; the base is
 * freed, also when saving fails (DUVO_ERROR_FAILURE). A base that failed in a turn or a
 * flush was closed then, without saving: its close returns that failure again
 * (DUVO_ERROR_FAILURE or DUVO_ERROR_NO_MEMORY), never DUVO_OK. NULL is allowed. */
DUVO_API int duvo_base_close(duvo_base* base);

/* The records in use in the base's three record files, as its counters file will hold
 * them once saved: phrases (DUVO1), contexts (DUVO2) and successions (DUVO3). Any of the
 * pointers may be NULL. DUVO_ERROR_CLOSED when the base has closed after a failure. */
DUVO_API int duvo_base_counts(duvo_base* base, long* phrases, long* contexts, long* successions);

/* Group commit, for a program that takes the turns of many conversations and answers them
 * together (a server). With `hold` 1, duvo_conversation_say on the base's conversations
 * returns its answer with what the turn learned not yet on the disk; duvo_base_flush then
 * puts every turn taken since the last flush on the disk with one flush. A program that
 * holds turns gives out no answer before the flush that follows its turn: that keeps the
 * promise above (a power cut loses no answered turn) at one flush per group of turns.
 * The turns held and their flush have one status: when a held turn or the flush fails,
 * the base fails, and none of the turns held since the last flush that succeeded may be
 * answered. With `hold` 0 (the start) each turn is flushed before its answer is returned.
 * The close puts what is held on the disk too. Each flush, also one with nothing held,
 * first checks that the base's four files are still those it opened (not removed, nor
 * replaced by other files): when they are not, the base fails (DUVO_ERROR_FAILURE, the
 * message naming the file) and nothing more is written, its counters included. A program
 * that may go a while without turns can call it, say once a second, to find that early. */
DUVO_API int duvo_base_hold_turns(duvo_base* base, int hold);
DUVO_API int duvo_base_flush(duvo_base* base);

/* What went wrong in the last call of this thread that failed, in one line; "" when none
 * has failed. The text stays valid until another call fails in the same thread. */
DUVO_API const char* duvo_last_error_message(void);

/* The code of that failure, DUVO_OK when none. */
DUVO_API int duvo_last_error(void);

#ifdef __cplusplus
}
#endif

#endif /* DUVO_H */
