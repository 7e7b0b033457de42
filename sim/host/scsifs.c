/* The /proc of an older host: a kernel before 2.6.26 has no
 * /proc/<pid>/mountinfo, and a VMware ESX Server 3 host has a /proc/scsi that
 * this kernel lacks; procfs can be neither overlaid nor given new entries nor
 * lose some. scsifs is a small FUSE file system mounted on the sandbox's
 * /proc: every name is a symbolic link into a real proc mounted elsewhere (so
 * processes, /proc/sys and /proc/mounts work as usual), except
 * - with --scsi, "scsi", a directory with the file "scsi";
 * - with --no-mountinfo, the process directories: each is a directory of
 *   links into the real one without "mountinfo", and "self" links to the
 *   caller's own;
 * - "kmsg", a kernel log that never has a message: a regular file whose read
 *   waits (until the reader is interrupted) or, opened non-blocking, fails
 *   with EAGAIN, as the real one does when empty. The host's own log is never
 *   read from the sandbox.
 *
 * /proc/scsi/scsi lists one SCSI entry per volume that the simulated
 * controller has attached since the last removal of its entry (the host keeps
 * the entries of withdrawn USB disks, as the real one does), and takes
 * "scsi remove-single-entry <host> <channel> <id> <lun>" writes, which remove
 * an entry and are journaled as "tool /proc/scsi/scsi scsi remove-single-entry
 * <h> <c> <i> <l> -> <status>".
 *
 * Volumes are taken from the device records in $SIM_STATE/devices and from
 * $SIM_STATE/scsi.seen, where blkid and mount note every record they see.
 *
 *   scsifs [--scsi] [--no-mountinfo] <mount point> <real proc, as seen here> <real proc, as seen inside>
 *          <state dir>
 * The parent returns once the file system is mounted; the child serves it. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

enum { ROOT_ID = 1, SCSIDIR_ID = 2, SCSIFILE_ID = 3, SELF_ID = 4, KMSG_ID = 5, FIRST_NODE_ID = 16 };

static const char* proc_here;   /* the real proc, for lstat and readdir */
static const char* proc_inside; /* the same, as the sandbox's processes see it */
static const char* state_dir;
static char self_pid[16];  /* this server's process, left out of listings */
static int with_scsi;      /* serve /proc/scsi/scsi */
static int hide_mountinfo; /* process directories without "mountinfo" */

/* ---- nodes: one id per name ever looked up ----
 * A link's name is its path in the real proc ("stat", "1234/stat"); a process
 * directory's is its number. */
enum kind { LINK, PIDDIR };
/* The table owns each name, a strdup copy that is never freed. An id is derived from the position
   in the table, so entries must not be moved or deleted while the server runs. */
struct node {
    char* name;
    enum kind kind;
};
static struct node* nodes;
static size_t node_count, node_cap;

/* Returns the existing id for a name and kind, or appends a new node. Ids are the index plus 16,
   so the first name gets 16 and the second 17, clear of the fixed ids 1 to 4. Growing the table
   may move it, so a pointer from node_of must not be used after a call to this function. */
static uint64_t node_id(const char* name, enum kind kind)
{
    for (size_t i = 0; i < node_count; ++i)
        if (nodes[i].kind == kind && strcmp(nodes[i].name, name) == 0)
            return FIRST_NODE_ID + i;
    if (node_count == node_cap) {
        node_cap = node_cap ? node_cap * 2 : 256;
        nodes = realloc(nodes, node_cap * sizeof *nodes);
        if (nodes == NULL)
            exit(1);
    }
    nodes[node_count].name = strdup(name);
    nodes[node_count].kind = kind;
    return FIRST_NODE_ID + node_count++;
}

/* Null for the fixed ids and for ids not handed out yet, so callers can pass any id and test the
   result. */
static const struct node* node_of(uint64_t id)
{
    if (id < FIRST_NODE_ID || id - FIRST_NODE_ID >= node_count)
        return NULL;
    return &nodes[id - FIRST_NODE_ID];
}

static const char* link_name(uint64_t id)
{
    const struct node* n = node_of(id);
    return n != NULL && n->kind == LINK ? n->name : NULL;
}

/* A path relative to the real proc: one name, or "<pid>/<name>". */
static int real_exists(const char* name)
{
    /* Empty names, absolute paths and names containing ".." are refused, which keeps the lookup
       below the real proc. lstat is used so that a link counts as existing whatever its target is. */
    char path[4096];
    struct stat st;
    size_t a = strlen(proc_here), b = strlen(name);
    if (b == 0 || name[0] == '/' || strstr(name, "..") != NULL || a + 1 + b >= sizeof path)
        return 0;
    memcpy(path, proc_here, a);
    path[a] = '/';
    memcpy(path + a + 1, name, b + 1);
    return lstat(path, &st) == 0;
}

static int is_pid(const char* name)
{
    if (*name == '\0')
        return 0;
    for (const char* c = name; *c; ++c)
        if (*c < '0' || *c > '9')
            return 0;
    return 1;
}

/* The process of a calling thread: FUSE gives the thread's id. */
static long caller_process(uint32_t tid)
{
    char path[4096], line[256];
    snprintf(path, sizeof path, "%s/%u/status", proc_here, tid);
    FILE* f = fopen(path, "r");
    /* The thread's own id is the fallback when its status file cannot be opened or has no Tgid
       line. */
    long tgid = tid;
    if (f == NULL)
        return tgid;
    while (fgets(line, sizeof line, f))
        if (strncmp(line, "Tgid:", 5) == 0) {
            tgid = strtol(line + 5, NULL, 10);
            break;
        }
    fclose(f);
    return tgid;
}

/* The child `name` of directory `dir`; 0 when there is none. */
static uint64_t child_of(uint64_t dir, const char* name)
{
    char path[4096];
    if (dir == ROOT_ID) {
        if (with_scsi && strcmp(name, "scsi") == 0)
            return SCSIDIR_ID;
        if (hide_mountinfo && strcmp(name, "self") == 0)
            return SELF_ID;
        if (strcmp(name, "kmsg") == 0)
            return KMSG_ID;
        if (!real_exists(name))
            return 0;
        return node_id(name, hide_mountinfo && is_pid(name) ? PIDDIR : LINK);
    }
    if (dir == SCSIDIR_ID)
        return strcmp(name, "scsi") == 0 ? SCSIFILE_ID : 0;
    const struct node* n = node_of(dir);
    if (n == NULL || n->kind != PIDDIR || strcmp(name, "mountinfo") == 0 || strchr(name, '/') != NULL)
        return 0;
    snprintf(path, sizeof path, "%s/%s", n->name, name);
    return real_exists(path) ? node_id(path, LINK) : 0;
}

/* ---- SCSI entries ---- */
struct entry {
    int host, channel, id, lun;
    char disk[32], label[64];
    /* Cleared by a removal. The slot stays in use, so the table counts each entry ever added, up
       to its 256 places. */
    int live;
};
static struct entry entries[256];
static int entry_count;
/* Host numbers only go up: the first volume is scsi2, the next scsi3, and a number freed by a
   removal is not given out again. */
static int next_host = 2;
/* How far scsi.seen has been read. Without it, each refresh would replay old lines and bring
   removed entries back. */
static long seen_offset;

static int live_entry_for(const char* disk)
{
    for (int i = 0; i < entry_count; ++i)
        if (entries[i].live && strcmp(entries[i].disk, disk) == 0)
            return i;
    return -1;
}

/* A disk with a live entry is left alone, so the same volume reported by both sources, or on every
   refresh, is listed once. After a removal the disk no longer counts as live, and a further report
   of it adds a new entry with a new host number. */
static void add_entry(const char* disk, const char* label)
{
    if (live_entry_for(disk) >= 0 || entry_count == (int)(sizeof entries / sizeof entries[0]))
        return;
    struct entry* e = &entries[entry_count++];
    e->host = next_host++;
    e->channel = e->id = e->lun = 0;
    snprintf(e->disk, sizeof e->disk, "%s", disk);
    snprintf(e->label, sizeof e->label, "%s", label);
    e->live = 1;
}

/* Copies the value of the first "label=" line, cut to fit the buffer. The label is left empty when
   the file cannot be opened or has no such line, and refresh then skips the record. */
static void record_label(const char* path, char* label, size_t size)
{
    label[0] = '\0';
    FILE* f = fopen(path, "r");
    if (f == NULL)
        return;
    char line[512];
    while (fgets(line, sizeof line, f)) {
        if (strncmp(line, "label=", 6) == 0) {
            size_t len = strcspn(line + 6, "\n");
            if (len >= size)
                len = size - 1;
            memcpy(label, line + 6, len);
            label[len] = '\0';
            break;
        }
    }
    fclose(f);
}

/* Brings the table up to date from both sources. The log of seen records covers volumes that came
   and went between two refreshes; the directory covers those present now. It only adds entries: a
   record that has disappeared leaves its entry in place. */
static void refresh(void)
{
    char path[4096];
    snprintf(path, sizeof path, "%s/scsi.seen", state_dir);
    FILE* f = fopen(path, "r");
    if (f != NULL) {
        if (fseek(f, seen_offset, SEEK_SET) == 0) {
            char line[256], disk[32], label[64];
            while (fgets(line, sizeof line, f)) {
                if (line[strlen(line) - 1] != '\n')
                    break; /* a line still being written: read it next time */
                /* Moves on only after a complete line, so the next refresh starts exactly at the
                   line that was unfinished. A complete line without both a disk and a label is
                   passed over for good. */
                seen_offset = ftell(f);
                if (sscanf(line, "%31s %63s", disk, label) == 2)
                    add_entry(disk, label);
            }
        }
        fclose(f);
    }
    snprintf(path, sizeof path, "%s/devices", state_dir);
    DIR* d = opendir(path);
    if (d != NULL) {
        struct dirent* de;
        while ((de = readdir(d)) != NULL) {
            if (de->d_name[0] == '.')
                continue;
            char rec[4096 + 256], label[64];
            snprintf(rec, sizeof rec, "%s/%s", path, de->d_name);
            record_label(rec, label, sizeof label);
            if (label[0])
                add_entry(de->d_name, label);
        }
        closedir(d);
    }
}

static char listing[65536];

static size_t render(void)
{
    size_t n = 0;
/* snprintf returns the length it wanted, so n can run past the buffer. From then on the size
   passed is 0 and nothing more is written; the return statement cuts the count back to the text
   that is there. */
#define PUT(...) n += (size_t)snprintf(listing + n, n < sizeof listing ? sizeof listing - n : 0, __VA_ARGS__)
    PUT("Attached devices:\n");
    PUT("Host: scsi0 Channel: 00 Id: 00 Lun: 00\n");
    PUT("  Vendor: ATA      Model: ST3250310NS      Rev: SN06\n");
    PUT("  Type:   Direct-Access                    ANSI  SCSI revision: 05\n");
    for (int i = 0; i < entry_count; ++i) {
        const struct entry* e = &entries[i];
        if (!e->live)
            continue;
        PUT("Host: scsi%d Channel: %02d Id: %02d Lun: %02d\n", e->host, e->channel, e->id, e->lun);
        PUT("  Vendor: Zelk     Model: %-16s Rev: 1.00\n", e->label);
        PUT("  Type:   Direct-Access                    ANSI  SCSI revision: 02\n");
    }
#undef PUT
    return n < sizeof listing ? n : sizeof listing - 1;
}

/* Appends one line in the form "t=<clock> <message>". The time comes from the shared clock ledger,
   and is "0" when the ledger is missing or empty. */
static void journal(const char* fmt, ...)
{
    char path[4096], clk[64] = "0", line[1024];
    snprintf(path, sizeof path, "%s/clock", state_dir);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t n = read(fd, clk, sizeof clk - 1);
        clk[n > 0 ? n : 0] = '\0';
        clk[strcspn(clk, "\n")] = '\0';
        if (clk[0] == '\0')
            strcpy(clk, "0");
        close(fd);
    }
    int len = snprintf(line, sizeof line, "t=%s ", clk);
    va_list ap;
    va_start(ap, fmt);
    len += vsnprintf(line + len, sizeof line - (size_t)len - 1, fmt, ap);
    va_end(ap);
    /* vsnprintf returns the untruncated length. For a message that is too long, len is set back to
       1022, so the newline lands at index 1022 of the 1024 bytes and still ends the line. */
    if (len > (int)sizeof line - 2)
        len = (int)sizeof line - 2;
    line[len++] = '\n';
    snprintf(path, sizeof path, "%s/journal", state_dir);
    fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        /* The whole line goes out in one write on an O_APPEND descriptor, so it lands at the
           current end of the journal even while other processes append to it. */
        if (write(fd, line, (size_t)len) != len) {
            /* the journal is best effort */
        }
        close(fd);
    }
}

/* The kernel's parser reads four numbers after the command words. */
static int remove_entry(const char* text, size_t len)
{
    char buf[256];
    if (len >= sizeof buf)
        len = sizeof buf - 1;
    memcpy(buf, text, len);
    buf[len] = '\0';
    buf[strcspn(buf, "\n")] = '\0';
    static const char cmd[] = "scsi remove-single-entry";
    int h, c, i, l;
    if (strncmp(buf, cmd, sizeof cmd - 1) != 0 || sscanf(buf + sizeof cmd - 1, "%d %d %d %d", &h, &c, &i, &l) != 4) {
        journal("tool /proc/scsi/scsi %s -> %d", buf, EINVAL);
        return -EINVAL;
    }
    /* Picks up volumes attached since the last read, so that an entry can be removed without the
       listing having been read first. */
    refresh();
    for (int k = 0; k < entry_count; ++k) {
        struct entry* e = &entries[k];
        if (e->live && e->host == h && e->channel == c && e->id == i && e->lun == l) {
            e->live = 0;
            journal("tool /proc/scsi/scsi scsi remove-single-entry %d %d %d %d -> 0", h, c, i, l);
            return 0;
        }
    }
    journal("tool /proc/scsi/scsi scsi remove-single-entry %d %d %d %d -> %d", h, c, i, l, ENXIO);
    return -ENXIO;
}

/* ---- FUSE ---- */
static int fuse_fd;

/* Reads of "kmsg" that wait: answered only when interrupted. */
static uint64_t waiting[256];
static size_t waiting_count;

/* error is 0 or a negative errno. With an error only the header is sent, and its length field has
   to match the bytes written. Header and data go out in one writev because the FUSE device takes
   each write as one complete reply. */
static void reply(uint64_t unique, int error, const void* data, size_t size)
{
    struct fuse_out_header out = {.len = (uint32_t)(sizeof out + (error ? 0 : size)), .error = error, .unique = unique};
    struct iovec iov[2] = {{&out, sizeof out}, {(void*)data, error ? 0 : size}};
    if (writev(fuse_fd, iov, error || size == 0 ? 1 : 2) < 0) {
        /* the request was interrupted; nothing to do */
    }
}

static void fill_attr(uint64_t id, struct fuse_attr* a)
{
    memset(a, 0, sizeof *a);
    a->ino = id;
    a->nlink = 1;
    a->blksize = 4096;
    const struct node* n = node_of(id);
    if (id == ROOT_ID || id == SCSIDIR_ID || (n != NULL && n->kind == PIDDIR)) {
        a->mode = S_IFDIR | 0555;
        a->nlink = 2;
    } else if (id == SCSIFILE_ID) {
        a->mode = S_IFREG | 0644;
    } else if (id == KMSG_ID) {
        a->mode = S_IFREG | 0400;
    } else if (id == SELF_ID) {
        a->mode = S_IFLNK | 0777;
        a->size = 10; /* a process number */
    } else {
        a->mode = S_IFLNK | 0777;
        a->size = strlen(proc_inside) + 1 + strlen(link_name(id));
    }
}

static int node_valid(uint64_t id)
{
    if (id == ROOT_ID || id == SCSIFILE_ID || id == SELF_ID || id == SCSIDIR_ID || id == KMSG_ID)
        return 1;
    const struct node* n = node_of(id);
    return n != NULL && real_exists(n->name);
}

struct dirlist {
    char** names;
    unsigned char* types;
    size_t count;
};

static void dir_add(struct dirlist* l, const char* name, unsigned char type)
{
    l->names = realloc(l->names, (l->count + 1) * sizeof *l->names);
    l->types = realloc(l->types, l->count + 1);
    if (l->names == NULL || l->types == NULL)
        exit(1);
    l->names[l->count] = strdup(name);
    l->types[l->count++] = type;
}

static struct dirlist* open_dir(uint64_t id)
{
    struct dirlist* l = calloc(1, sizeof *l);
    if (l == NULL)
        exit(1);
    dir_add(l, ".", DT_DIR);
    dir_add(l, "..", DT_DIR);
    if (id == SCSIDIR_ID) {
        dir_add(l, "scsi", DT_REG);
        return l;
    }
    char path[4096];
    const struct node* n = node_of(id);
    int piddir = n != NULL && n->kind == PIDDIR;
    snprintf(path, sizeof path, "%s/%s", proc_here, piddir ? n->name : "");
    if (!piddir && with_scsi)
        dir_add(l, "scsi", DT_DIR);
    DIR* d = opendir(path);
    if (d != NULL) {
        struct dirent* de;
        while ((de = readdir(d)) != NULL) {
            const char* name = de->d_name;
            if (!strcmp(name, ".") || !strcmp(name, "..") || (!piddir && with_scsi && !strcmp(name, "scsi")) ||
                (piddir && !strcmp(name, "mountinfo")) || (!piddir && !strcmp(name, self_pid)))
                continue; /* this server is the sandbox's, not one of the host's processes */
            unsigned char type = DT_LNK;
            if (!piddir && hide_mountinfo && is_pid(name))
                type = DT_DIR;
            else if (!piddir && !strcmp(name, "kmsg"))
                type = DT_REG;
            dir_add(l, name, type);
        }
        closedir(d);
    }
    return l;
}

static void free_dir(struct dirlist* l)
{
    for (size_t i = 0; i < l->count; ++i)
        free(l->names[i]);
    free(l->names);
    free(l->types);
    free(l);
}

/* The offset is an index into the snapshot, and each entry carries the index of the one after it,
   which the kernel sends back to continue. Entries are padded to 8 bytes: a 4-letter name takes 24
   + 4 = 28, rounded to 32. An entry that does not fit waits for the next call, and an empty reply
   marks the end. */
static void read_dir(uint64_t unique, struct dirlist* l, uint64_t offset, uint32_t size, uint64_t dir_id)
{
    static char buf[65536];
    if (size > sizeof buf)
        size = sizeof buf;
    size_t n = 0;
    for (uint64_t i = offset; i < l->count; ++i) {
        size_t namelen = strlen(l->names[i]);
        size_t len = FUSE_DIRENT_ALIGN(FUSE_NAME_OFFSET + namelen);
        if (n + len > size)
            break;
        struct fuse_dirent* de = (struct fuse_dirent*)(buf + n);
        /* Clears the padding too, since the static buffer still holds bytes of earlier replies. */
        memset(de, 0, len);
        if (i < 2)
            de->ino = i == 0 ? dir_id : ROOT_ID;
        else if ((de->ino = child_of(dir_id, l->names[i])) == 0)
            de->ino = FIRST_NODE_ID - 1; /* gone since the listing was made */
        de->off = i + 1;
        de->namelen = (uint32_t)namelen;
        de->type = l->types[i];
        memcpy(de->name, l->names[i], namelen);
        n += len;
    }
    reply(unique, 0, buf, n);
}

static void serve(void)
{
    static char buf[FUSE_MIN_READ_BUFFER + 262144];
    for (;;) {
        ssize_t n = read(fuse_fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == ENOENT)
                continue;
            return; /* ENODEV: unmounted */
        }
        if ((size_t)n < sizeof(struct fuse_in_header))
            continue;
        struct fuse_in_header* in = (struct fuse_in_header*)buf;
        void* arg = buf + sizeof *in;
        uint64_t id = in->nodeid, u = in->unique;
        switch (in->opcode) {
        case FUSE_INIT: {
            const struct fuse_init_in* ii = arg;
            struct fuse_init_out o;
            memset(&o, 0, sizeof o);
            o.major = FUSE_KERNEL_VERSION;
            o.minor = FUSE_KERNEL_MINOR_VERSION;
            o.max_readahead = ii->max_readahead;
            o.max_background = 16;
            o.congestion_threshold = 12;
            o.max_write = 65536;
            o.time_gran = 1;
            reply(u, 0, &o, sizeof o);
            break;
        }
        case FUSE_DESTROY:
            reply(u, 0, NULL, 0);
            return;
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET:
            break;
        case FUSE_INTERRUPT: {
            const struct fuse_interrupt_in* i = arg;
            for (size_t k = 0; k < waiting_count; ++k) {
                if (waiting[k] == i->unique) {
                    reply(i->unique, -EINTR, NULL, 0);
                    waiting[k] = waiting[--waiting_count];
                    break;
                }
            }
            break;
        }
        case FUSE_LOOKUP: {
            uint64_t child = child_of(id, (const char*)arg);
            if (child == 0) {
                reply(u, -ENOENT, NULL, 0);
                break;
            }
            struct fuse_entry_out e;
            memset(&e, 0, sizeof e);
            e.nodeid = child;
            e.generation = 1;
            fill_attr(child, &e.attr);
            reply(u, 0, &e, sizeof e);
            break;
        }
        case FUSE_GETATTR:
        case FUSE_SETATTR: {
            if (!node_valid(id)) {
                reply(u, -ENOENT, NULL, 0);
                break;
            }
            struct fuse_attr_out a;
            memset(&a, 0, sizeof a);
            fill_attr(id, &a.attr);
            reply(u, 0, &a, sizeof a);
            break;
        }
        case FUSE_READLINK: {
            if (id == SELF_ID) {
                char self[32];
                int len = snprintf(self, sizeof self, "%ld", caller_process(in->pid));
                reply(u, 0, self, (size_t)len);
                break;
            }
            const char* name = link_name(id);
            if (name == NULL) {
                reply(u, -EINVAL, NULL, 0);
                break;
            }
            char target[4096];
            int len = snprintf(target, sizeof target, "%s/%s", proc_inside, name);
            reply(u, 0, target, (size_t)len);
            break;
        }
        case FUSE_OPEN: {
            const struct fuse_open_in* op = arg;
            if (id != SCSIFILE_ID && id != KMSG_ID) {
                reply(u, -EISDIR, NULL, 0);
                break;
            }
            if (id == KMSG_ID && (op->flags & O_ACCMODE) != O_RDONLY) {
                reply(u, -EACCES, NULL, 0);
                break;
            }
            struct fuse_open_out o;
            memset(&o, 0, sizeof o);
            o.open_flags = FOPEN_DIRECT_IO | (id == KMSG_ID ? FOPEN_NONSEEKABLE : 0);
            reply(u, 0, &o, sizeof o);
            break;
        }
        case FUSE_READ: {
            const struct fuse_read_in* r = arg;
            if (id == KMSG_ID) {
                if ((r->flags & O_NONBLOCK) != 0)
                    reply(u, -EAGAIN, NULL, 0);
                else if (waiting_count < sizeof waiting / sizeof waiting[0])
                    waiting[waiting_count++] = u;
                else
                    reply(u, -EINTR, NULL, 0);
                break;
            }
            if (r->offset == 0)
                refresh();
            size_t total = render();
            size_t off = r->offset < total ? (size_t)r->offset : total;
            size_t len = total - off < r->size ? total - off : r->size;
            reply(u, 0, listing + off, len);
            break;
        }
        case FUSE_WRITE: {
            const struct fuse_write_in* w = arg;
            const char* data = (const char*)(w + 1);
            int err = remove_entry(data, w->size);
            struct fuse_write_out o = {.size = w->size};
            reply(u, err, &o, sizeof o);
            break;
        }
        case FUSE_OPENDIR: {
            const struct node* n = node_of(id);
            if (id != ROOT_ID && id != SCSIDIR_ID && (n == NULL || n->kind != PIDDIR)) {
                reply(u, -ENOTDIR, NULL, 0);
                break;
            }
            struct fuse_open_out o;
            memset(&o, 0, sizeof o);
            o.fh = (uint64_t)(uintptr_t)open_dir(id);
            reply(u, 0, &o, sizeof o);
            break;
        }
        case FUSE_READDIR: {
            const struct fuse_read_in* r = arg;
            read_dir(u, (struct dirlist*)(uintptr_t)r->fh, r->offset, r->size, id);
            break;
        }
        case FUSE_RELEASEDIR: {
            const struct fuse_release_in* r = arg;
            free_dir((struct dirlist*)(uintptr_t)r->fh);
            reply(u, 0, NULL, 0);
            break;
        }
        case FUSE_RELEASE:
        case FUSE_FLUSH:
        case FUSE_FSYNC:
        case FUSE_FSYNCDIR:
        case FUSE_ACCESS:
            reply(u, 0, NULL, 0);
            break;
        case FUSE_STATFS: {
            struct fuse_statfs_out s;
            memset(&s, 0, sizeof s);
            s.st.bsize = 4096;
            s.st.namelen = 255;
            s.st.frsize = 4096;
            reply(u, 0, &s, sizeof s);
            break;
        }
        default:
            reply(u, -ENOSYS, NULL, 0);
            break;
        }
    }
}

int main(int argc, char** argv)
{
    /* Each option is shifted away, so the mount point ends up in argv[1]: "--scsi" and four paths
       start with argc 6 and leave 5. An unknown option sets argc to 0, which ends the loop and
       leads to the usage message. */
    for (; argc > 1 && strncmp(argv[1], "--", 2) == 0; --argc, ++argv) {
        if (strcmp(argv[1], "--scsi") == 0)
            with_scsi = 1;
        else if (strcmp(argv[1], "--no-mountinfo") == 0)
            hide_mountinfo = 1;
        else
            argc = 0;
    }
    if (argc != 5) {
        fprintf(stderr, "usage: scsifs [--scsi] [--no-mountinfo] <mount point> <real proc here> <real proc inside> "
                        "<state dir>\n");
        return 2;
    }
    proc_here = argv[2];
    proc_inside = argv[3];
    state_dir = argv[4];
    fuse_fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse_fd < 0) {
        perror("scsifs: /dev/fuse");
        return 1;
    }
    char opts[256];
    /* rootmode is octal and describes a directory with mode 0555, as fill_attr reports for the
       root. allow_other admits processes of other users, and default_permissions leaves the mode
       checks to the kernel. */
    snprintf(opts, sizeof opts, "fd=%d,rootmode=40555,user_id=0,group_id=0,allow_other,default_permissions", fuse_fd);
    if (mount("simproc", argv[1], "fuse.simproc", MS_NOSUID | MS_NODEV, opts) != 0) {
        perror("scsifs: mount");
        return 1;
    }
    /* Forking after the mount means the parent's exit status tells whether mounting worked.
       Requests that arrive before the child reaches serve wait in the kernel's queue on the
       inherited descriptor. */
    pid_t pid = fork();
    if (pid < 0) {
        perror("scsifs: fork");
        return 1;
    }
    if (pid > 0)
        return 0;
    setsid();
    /* Must be taken after the fork, since the child is the process to hide from listings. */
    snprintf(self_pid, sizeof self_pid, "%ld", (long)getpid());
    /* The real proc and the state directory are opened by path after this, so relative arguments
       would be resolved from "/". */
    if (chdir("/") != 0)
        return 1;
    /* Lets go of the caller's standard streams; a caller reading the output through a pipe would
       otherwise see no end of file while the server runs. */
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
        if (devnull > 2)
            close(devnull);
    }
    serve();
    return 0;
}
