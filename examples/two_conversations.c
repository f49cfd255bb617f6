/* two_conversations: two people talk with one DUVO knowledge base at once. The lines
 * given go in turn to Alice and to Bob; each conversation keeps its own history, and both
 * learn into the same files.
 *
 *     cc two_conversations.c $(pkg-config --cflags --libs duvo) -o two_conversations
 *     duvoinit tst && ./two_conversations tst "Hello" "Who are you?" "How are you?"
 */
#include <stdio.h>

#include <duvo.h>

static int fail(const char* what) {
    fprintf(stderr, "two_conversations: %s: %s\n", what, duvo_last_error_message());
    return 1;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s ARGUMENT [LINE...]\n", argv[0]);
        return 2;
    }
    duvo_base* base;
    if (duvo_base_open(".", argv[1], 0, &base) != DUVO_OK) return fail(argv[1]);
    const char* names[2] = {"alice", "bob"};
    duvo_conversation* people[2] = {NULL, NULL};
    for (int p = 0; p < 2; ++p) {
        if (duvo_conversation_start(base, &people[p]) != DUVO_OK) {
            duvo_base_close(base);
            return fail(names[p]);
        }
        printf("%s: %s\n", names[p], duvo_greeting());
    }
    char answer[DUVO_ANSWER_SIZE];
    int status = 0;
    for (int i = 2; i < argc && status == 0; ++i) {
        const int p = i % 2;
        if (duvo_conversation_ended(people[p])) continue;
        if (duvo_conversation_say(people[p], argv[i], answer, sizeof answer, NULL) != DUVO_OK)
            status = fail(names[p]);
        else
            printf("%s> %s\n%s: %s\n", names[p], argv[i], names[p], answer);
    }
    duvo_conversation_end(people[0]);
    duvo_conversation_end(people[1]);
    /* Saves what both conversations taught. */
    if (duvo_base_close(base) != DUVO_OK && status == 0) status = fail("close");
    return status;
}
