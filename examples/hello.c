/* hello: says each argument to a DUVO knowledge base and prints the answers.
 *
 *     cc hello.c $(pkg-config --cflags --libs duvo) -o hello
 *     duvoinit tst && ./hello tst "Hello" "How are you?"
 */
#include <stdio.h>

#include <duvo.h>

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s ARGUMENT [LINE...]\n", argv[0]);
        return 2;
    }
    duvo_session* bot;
    if (duvo_open(".", argv[1], 0, &bot) != DUVO_OK) {
        fprintf(stderr, "hello: %s\n", duvo_last_error_message());
        return 1;
    }
    printf("%s\n", duvo_greeting());
    char answer[DUVO_ANSWER_SIZE];
    for (int i = 2; i < argc && !duvo_ended(bot); ++i) {
        if (duvo_say(bot, argv[i], answer, sizeof answer, NULL) != DUVO_OK) {
            fprintf(stderr, "hello: %s\n", duvo_last_error_message());
            duvo_close(bot);
            return 1;
        }
        printf("> %s\n%s\n", argv[i], answer);
    }
    /* Saves what was learned, as BYE does. */
    if (duvo_close(bot) != DUVO_OK) {
        fprintf(stderr, "hello: %s\n", duvo_last_error_message());
        return 1;
    }
    return 0;
}
