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
 * Texts are UTF-8. Every function returns DUVO_OK or one of the error codes below, and
 * on an error duvo_last_error_message() says what went wrong; nothing in the library
 * ends the program. A session is used by one thread at a time; sessions on different
 * knowledge bases may run in parallel threads. A knowledge base is held by one session
 * or program at a time: opening one that another holds fails with DUVO_ERROR_IN_USE.
 *
 * What a turn learned is on the disk before duvo_say returns its answer: after a power
 * cut at any moment, the next open finds a sound knowledge base holding every turn whose
 * answer was returned; only the turn in progress may be lost (and the counters, which
 * the next open recovers). Each turn costs one flush of the turn journal DUVOJ.ext.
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
    DUVO_ERROR_NO_MEMORY = 7         /* memory ran out; the session is over, as above */
};

typedef struct duvo_session duvo_session;

/* The library's version, "MAJOR.MINOR.PATCH". */
DUVO_API const char* duvo_version(void);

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
 * (DUVO_ERROR_FAILURE). */
DUVO_API int duvo_close(duvo_session* session);

/* What went wrong in the last call of this thread that failed, in one line; "" when none
 * has failed. The text stays valid until another call fails in the same thread. */
DUVO_API const char* duvo_last_error_message(void);

/* The code of that failure, DUVO_OK when none. */
DUVO_API int duvo_last_error(void);

#ifdef __cplusplus
}
#endif

#endif /* DUVO_H */
