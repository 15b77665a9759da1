/* A minimal Tavrine slot application: the EasyUI host loads it as
 * "/data/tavrine-app/<slot>/lib/libzkgui.so" and calls its three entry points.
 *
 * The one rule it shows: once the application is really up, it writes its
 * ready text, the slot letter and the manifest's "version" each followed by
 * a line feed, into a temporary file that it renames onto
 * "/tmp/tavrine-ota-ready". Only then does a slot switch or a power-up
 * confirm it; an application that is not up never claims to be.
 *
 * Copy it, keep the ready text, and put your application where the comments
 * say. C, no library beyond libc, so it builds for any EasyUI target.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define READY_MARKER "/tmp/tavrine-ota-ready"
#define READY_TEMP READY_MARKER ".next"
#define LIBRARY_TAIL "/lib/libzkgui.so"
#define MAX_VERSION 20
#define MAX_MANIFEST 16384

static char slotDir[256];      /* "/data/tavrine-app/b/" */
static char slot[32];          /* "b" */
static char version[MAX_VERSION + 1];
static int initialised;

/* The same library may be delivered into either slot, so the slot comes
 * from where the host loaded us, never from a built-in letter. */
static int findSlot(void) {
    Dl_info info;
    if (!dladdr((void*)&findSlot, &info) || info.dli_fname == NULL) return 0;
    size_t len = strlen(info.dli_fname), tail = strlen(LIBRARY_TAIL);
    if (len <= tail || len - tail + 1 >= sizeof slotDir ||
        strcmp(info.dli_fname + len - tail, LIBRARY_TAIL) != 0)
        return 0;
    memcpy(slotDir, info.dli_fname, len - tail);
    slotDir[len - tail] = '/';
    slotDir[len - tail + 1] = '\0';
    const char* start = slotDir + len - tail;
    while (start > slotDir && start[-1] != '/') --start;
    size_t n = (size_t)(slotDir + len - tail - start);
    if (n == 0 || n >= sizeof slot) return 0;
    memcpy(slot, start, n);
    slot[n] = '\0';
    return 1;
}

/* Our manifest is ours: one object whose "version" is at most 20 of
 * "0123456789.", the only versions a slot switch accepts. Anything else
 * leaves the version empty, and the application then never claims ready. */
static int readVersion(void) {
    char path[sizeof slotDir + 16], text[MAX_MANIFEST + 1];
    snprintf(path, sizeof path, "%smanifest.json", slotDir);
    FILE* f = fopen(path, "re");
    if (f == NULL) return 0;
    size_t n = fread(text, 1, MAX_MANIFEST, f);
    fclose(f);
    text[n] = '\0';
    const char* p = strstr(text, "\"version\"");
    if (p == NULL) return 0;
    p += strlen("\"version\"");
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
    if (*p++ != ':') return 0;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
    if (*p++ != '"') return 0;
    size_t len = strspn(p, "0123456789.");
    if (len > MAX_VERSION || p[len] != '"') return 0;
    memcpy(version, p, len);
    version[len] = '\0';
    return 1;
}

/* Whole text into a temporary file, then one rename: whoever polls the
 * marker sees nothing or all of it, never a part. */
static int writeReadyText(void) {
    char text[sizeof slot + MAX_VERSION + 3];
    int len = snprintf(text, sizeof text, "%s\n%s\n", slot, version);
    int fd = open(READY_TEMP, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return 0;
    int ok = write(fd, text, (size_t)len) == len;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(READY_TEMP, READY_MARKER) != 0) {
        unlink(READY_TEMP);
        return 0;
    }
    return 1;
}

int onEasyUIInit(void) {
    /* Load what the application needs here: its slot, its version, its
     * resources. Nothing is announced yet. */
    char ui[sizeof slotDir + 4];
    struct stat st;
    initialised = findSlot() && readVersion();
    snprintf(ui, sizeof ui, "%sui", slotDir);
    initialised = initialised && stat(ui, &st) == 0 && S_ISDIR(st.st_mode);
    return initialised ? 0 : -1;
}

int onStartupApp(void) {
    /* The host calls this once onEasyUIInit has returned and the application
     * runs: the first moment it is really up. Announcing it in onEasyUIInit
     * would confirm an application whose start could still fail. Start your
     * application first; write the ready text last. */
    if (!initialised) return -1;
    return writeReadyText() ? 0 : -1;
}

void onEasyUIDeinit(void) {
    /* Let go of what the application holds; the host ends right after. */
    initialised = 0;
}
