// quillmark_passwd: adds, replaces and deletes the entries of a broker password file, storing salted
// PBKDF2-HMAC-SHA512 hashes. A command-line tool beside the broker; it never reads or writes the broker's state.
//
//   quillmark_passwd [-c] [-I iterations] passwordfile username            the password is asked for twice
//   quillmark_passwd [-c] [-I iterations] -b passwordfile username password  for scripts
//   quillmark_passwd -D passwordfile username                               deletes the user
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "users/Users.h"

namespace {

// Every CONNECT that names a user costs the broker's one thread a PBKDF2 run at the entry's count the first time
// its password is seen; later connects with the same password hit the broker's cache. The default keeps that
// first check near 10 ms (about 1000 to 2000 iterations of PBKDF2-HMAC-SHA512 per millisecond on a current
// server core); -I chooses a higher count where a stolen file's offline guessing matters more than connect storms.
constexpr long DEFAULT_ITERATIONS = PASSWORD_DEFAULT_ITERATIONS;
// The broker reads password-file lines up to 1023 characters; the tool keeps every line it writes within that.
constexpr int LINE_SIZE = 1024;
constexpr int PASSWORD_SIZE = 512;
constexpr int ENTRY_SIZE = 256;
constexpr int EXIT_USAGE = 2;

struct Options {
    int create = 0;
    int batch = 0;
    int remove = 0;
    long iterations = DEFAULT_ITERATIONS;
    const char* file = nullptr;
    const char* username = nullptr;
    const char* password = nullptr;
};

void Passwd_usage()
{
    fprintf(stderr, "quillmark_passwd: adds, replaces and deletes the users of a Quillmark password file.\n\n"
                    "Usage: quillmark_passwd [-c] [-I iterations] passwordfile username\n"
                    "       quillmark_passwd [-c] [-I iterations] -b passwordfile username password\n"
                    "       quillmark_passwd -D passwordfile username\n"
                    " -b : take the password from the command line (for scripts) instead of asking for it.\n"
                    " -c : create the file, or empty it when it exists.\n"
                    " -D : delete the user.\n"
                    " -I : PBKDF2 iteration count, from %ld to %ld (default %ld).\n",
            PASSWORD_MIN_ITERATIONS, PASSWORD_MAX_ITERATIONS, DEFAULT_ITERATIONS);
}

// 0 and the options, or EXIT_USAGE after telling why.
int Passwd_parseArguments(int argc, char** argv, Options* options)
{
    int index = 1;
    for (; index < argc && argv[index][0] == '-' && argv[index][1] != '\0'; ++index) {
        const char* flag = argv[index];
        if (strcmp(flag, "-c") == 0)
            options->create = 1;
        else if (strcmp(flag, "-b") == 0)
            options->batch = 1;
        else if (strcmp(flag, "-D") == 0)
            options->remove = 1;
        else if (strcmp(flag, "-I") == 0 && index + 1 < argc) {
            char* end = nullptr;
            errno = 0;
            options->iterations = strtol(argv[++index], &end, 10);
            if (errno != 0 || *end != '\0' || options->iterations < PASSWORD_MIN_ITERATIONS ||
                options->iterations > PASSWORD_MAX_ITERATIONS) {
                fprintf(stderr, "Error: the iteration count must be a number from %ld to %ld.\n",
                        PASSWORD_MIN_ITERATIONS, PASSWORD_MAX_ITERATIONS);
                return EXIT_USAGE;
            }
        } else {
            Passwd_usage();
            return EXIT_USAGE;
        }
    }
    int wanted = options->batch ? 3 : 2;
    if (argc - index != wanted || (options->remove && (options->create || options->batch))) {
        Passwd_usage();
        return EXIT_USAGE;
    }
    options->file = argv[index];
    options->username = argv[index + 1];
    options->password = options->batch ? argv[index + 2] : nullptr;
    return 0;
}

// A user name the broker can read back: the file splits at ':' and line ends, and '#' begins a comment.
int Passwd_checkUsername(const char* username)
{
    if (username[0] == '\0' || username[0] == '#' || strpbrk(username, ":\r\n") != nullptr ||
        strlen(username) > LINE_SIZE - ENTRY_SIZE) {
        fprintf(stderr, "Error: a user name must not be empty, begin with '#' or hold ':' or a line end, and must "
                        "be shorter than %d characters.\n", LINE_SIZE - ENTRY_SIZE);
        return -1;
    }
    if (strpbrk(username, " \t") != nullptr)
        fprintf(stderr, "Warning: an access-rule file cannot name a user whose name holds a space or a tab.\n");
    return 0;
}

// One line from the terminal without echo (or from standard input when it is not a terminal), without its
// line end. 0, or -1 when nothing could be read or the line does not fit.
int Passwd_readSecret(const char* prompt, char* buffer, int size)
{
    int terminal = isatty(STDIN_FILENO);
    struct termios saved {};
    if (terminal) {
        fprintf(stderr, "%s", prompt);
        fflush(stderr);
        if (tcgetattr(STDIN_FILENO, &saved) == 0) {
            struct termios quiet = saved;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        } else
            terminal = 0;
    }
    int rc = (fgets(buffer, size, stdin) == nullptr) ? -1 : 0;
    if (terminal) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        fprintf(stderr, "\n");
    }
    if (rc == 0) {
        size_t length = strcspn(buffer, "\r\n");
        if (buffer[length] == '\0' && !feof(stdin))
            rc = -1; // longer than the buffer
        buffer[length] = '\0';
    }
    return rc;
}

int Passwd_askPassword(char* password, int size)
{
    char again[PASSWORD_SIZE];
    int rc = -1;
    if (Passwd_readSecret("Password: ", password, size) != 0 ||
        Passwd_readSecret("Reenter password: ", again, sizeof again) != 0)
        fprintf(stderr, "Error: no password read (at most %d characters).\n", size - 2);
    else if (strcmp(password, again) != 0)
        fprintf(stderr, "Error: the passwords do not match.\n");
    else
        rc = 0;
    OPENSSL_cleanse(again, sizeof again);
    return rc;
}

// Whether a line of the file is an entry of the user: the name is what comes before the first ':' or line end.
int Passwd_isEntryOf(const char* line, const char* username)
{
    size_t length = strcspn(line, ":\r\n");
    return line[0] != '#' && length == strlen(username) && strncmp(line, username, length) == 0;
}

// One line of the file without its line feed. 1 a line, 0 the end, -1 a line the broker would refuse (too long,
// or holding a NUL byte) after telling why.
int Passwd_readLine(FILE* in, char* line, int number)
{
    int length = 0;
    int nul = 0;
    int c = 0;
    while ((c = getc(in)) != EOF && c != '\n') {
        if (length == LINE_SIZE - 1) {
            fprintf(stderr, "Error: line %d of the file is longer than the broker reads (%d characters).\n", number,
                    LINE_SIZE - 1);
            return -1;
        }
        nul |= (c == '\0');
        line[length++] = static_cast<char>(c);
    }
    line[length] = '\0';
    if (nul) {
        fprintf(stderr, "Error: line %d of the file holds a NUL byte.\n", number);
        return -1;
    }
    return (c == EOF && length == 0) ? 0 : 1;
}

// Copies the existing file to `out` without the user's entries; the new entry, when given, takes the place of the
// first of them, or goes at the end. *found tells whether the user had an entry. 0, or -1 after telling why.
int Passwd_copyEntries(FILE* in, FILE* out, const char* username, const char* entry, int* found)
{
    char line[LINE_SIZE];
    int rc = 0;
    *found = 0;
    for (int number = 1; (rc = Passwd_readLine(in, line, number)) == 1; ++number) {
        if (!Passwd_isEntryOf(line, username))
            fprintf(out, "%s\n", line);
        else {
            if (!*found && entry != nullptr)
                fprintf(out, "%s:%s\n", username, entry);
            *found = 1;
        }
    }
    if (rc == 0 && !*found && entry != nullptr)
        fprintf(out, "%s:%s\n", username, entry);
    return (rc == 0 && !ferror(in)) ? 0 : -1;
}

// Writes the new content into a temporary file beside the password file and renames it into place, so that the
// broker never reads a half-written file. A new file gets mode 0600; a replaced one keeps its mode.
int Passwd_rewrite(const Options& options, const char* entry)
{
    int rc = -1;
    struct stat existing {};
    int exists = stat(options.file, &existing) == 0;
    FILE* in = nullptr;
    if (!options.create) {
        if (!exists || (in = fopen(options.file, "r")) == nullptr) {
            fprintf(stderr, "Error: cannot open %s (%s); -c creates a new file.\n", options.file, strerror(errno));
            return -1;
        }
    }
    char temporary[4096];
    if (snprintf(temporary, sizeof temporary, "%s.XXXXXX", options.file) >= static_cast<int>(sizeof temporary)) {
        fprintf(stderr, "Error: the file name is too long.\n");
        if (in != nullptr)
            fclose(in);
        return -1;
    }
    int descriptor = mkstemp(temporary); // mode 0600
    FILE* out = (descriptor < 0) ? nullptr : fdopen(descriptor, "w");
    if (out == nullptr) {
        fprintf(stderr, "Error: cannot write beside %s (%s).\n", options.file, strerror(errno));
        if (descriptor >= 0)
            close(descriptor);
    } else {
        int found = 0;
        rc = (in == nullptr) ? 0 : Passwd_copyEntries(in, out, options.username, entry, &found);
        if (rc == 0 && in == nullptr)
            fprintf(out, "%s:%s\n", options.username, entry);
        if (rc == 0 && options.remove && !found) {
            fprintf(stderr, "Error: user %s is not in %s.\n", options.username, options.file);
            rc = -1;
        }
        if (rc == 0 && exists && !options.create)
            fchmod(descriptor, existing.st_mode & 07777);
        if (fflush(out) != 0 || fsync(descriptor) != 0)
            rc = -1;
        fclose(out);
        if (rc == 0 && rename(temporary, options.file) != 0) {
            fprintf(stderr, "Error: cannot replace %s (%s).\n", options.file, strerror(errno));
            rc = -1;
        }
        if (rc != 0)
            unlink(temporary);
    }
    if (in != nullptr)
        fclose(in);
    return rc;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    int rc = Passwd_parseArguments(argc, argv, &options);
    if (rc != 0)
        return rc;
    if (Passwd_checkUsername(options.username) != 0)
        return EXIT_USAGE;

    char entry[ENTRY_SIZE] = "";
    if (!options.remove) {
        char password[PASSWORD_SIZE];
        if (options.batch) {
            if (strlen(options.password) >= sizeof password) {
                fprintf(stderr, "Error: the password is longer than %d characters.\n", PASSWORD_SIZE - 1);
                return EXIT_USAGE;
            }
            strcpy(password, options.password);
        } else if (Passwd_askPassword(password, sizeof password) != 0)
            return 1;
        if (password[0] == '\0') {
            fprintf(stderr, "Error: the password is empty.\n");
            return EXIT_USAGE;
        }
        rc = Users_hashPassword(password, options.iterations, entry, sizeof entry);
        OPENSSL_cleanse(password, sizeof password);
        if (rc != 0) {
            fprintf(stderr, "Error: the password could not be hashed (no random bytes from the system?).\n");
            return 1;
        }
    }
    rc = Passwd_rewrite(options, options.remove ? nullptr : entry);
    OPENSSL_cleanse(entry, sizeof entry);
    return rc == 0 ? 0 : 1;
}
