/*
 * ksim's namespace: one tree of directories, regular files, symbolic links
 * and device nodes, and /sys/module, whose contents are the loaded modules and
 * their parameters. ns_mu guards the tree's shape; nothing else is called with
 * it held (the module loader and the block registry are asked after it is
 * released).
 */
#include "fs_internal.h"

#include <ksim/module.h>
#include <ksim/syscalls.h>

#include <linux/errno.h>
#include <linux/kernel.h>
#include <linux/major.h>
#include <linux/namei.h>
#include <linux/stat.h>
#include <linux/string.h>

#include "../block/blk_internal.h"

#include <algorithm>
#include <deque>
#include <set>

namespace kfs
{

// Paths are resolved by walk_locked(), which follows links through the tree and only classifies
// what lies below /sys/module; lookup() then drops ns_mu and has check_virtual() confirm such a
// place with the module loader. Creating and removing go through parent_locked(), which finds the
// directory holding the last name. Helpers ending in _locked expect the caller to hold ns_mu,
// while the entry points run ns_init() first and take it themselves. Nodes are shared, so one that
// is removed or replaced lives on while an open file or a lookup result refers to it.
static std::mutex ns_mu;
static std::shared_ptr<node> root;

// The inode, dentry and node point into one another, so a node has to stay at the address it was
// made at.
static std::shared_ptr<node> make_node(unsigned int mode, dev_t rdev = 0)
{
	auto n = std::make_shared<node>();
	n->mode = mode;
	n->rdev = rdev;
	n->inode.i_mode = (umode_t)mode;
	n->inode.i_rdev = rdev;
	n->inode.i_nlink = 1;
	// A plain pointer on purpose: a shared one would make the node keep itself alive.
	n->inode.ksim_private = n.get();
	n->dentry.d_inode = &n->inode;
	return n;
}

// Empty and "." components vanish while ".." stays for the walk: "/a//./b/" gives a, b.
static std::deque<std::string> split(const std::string &path)
{
	std::deque<std::string> out;
	size_t i = 0;
	while (i < path.size()) {
		size_t j = path.find('/', i);
		if (j == std::string::npos)
			j = path.size();
		std::string c = path.substr(i, j - i);
		if (!c.empty() && c != ".")
			out.push_back(c);
		i = j + 1;
	}
	return out;
}

// The caller holds ns_mu. A result below /sys/module only says that the path has the right form,
// not that the module or parameter exists.
static int walk_locked(const std::string &path, bool follow, found *out)
{
	std::deque<std::string> comps = split(path);
	// The directories from the root down to the current one; nodes have no parent pointer, so ".."
	// pops this stack.
	std::vector<std::shared_ptr<node>> stack{root};
	int links = 0;

	while (!comps.empty()) {
		std::shared_ptr<node> cur = stack.back();
		if (cur->sysmodule) {
			std::vector<std::string> rest(comps.begin(), comps.end());
			// ".." is not resolved below /sys/module; a path using it there is reported as
			// missing.
			if (std::find(rest.begin(), rest.end(), "..") != rest.end())
				return -ENOENT;
			// For a module m, "m" is its directory, "m/parameters" the list and "m/parameters/p"
			// one parameter. Other forms are -ENOENT.
			if (rest.size() == 1) {
				out->kind = FOUND_SYS_MODULE;
			} else if (rest.size() <= 3 && rest[1] == "parameters") {
				out->kind = rest.size() == 2 ? FOUND_SYS_PARAMS : FOUND_SYS_PARAM;
				if (rest.size() == 3)
					out->param = rest[2];
			} else {
				return -ENOENT;
			}
			out->module = rest[0];
			out->n = nullptr;
			return 0;
		}
		std::string c = comps.front();
		comps.pop_front();
		if (!S_ISDIR(cur->mode))
			return -ENOTDIR;
		if (c == "..") {
			// At the root, ".." stays at the root.
			if (stack.size() > 1)
				stack.pop_back();
			continue;
		}
		auto it = cur->children.find(c);
		if (it == cur->children.end())
			return -ENOENT;
		std::shared_ptr<node> child = it->second;
		// A link in the middle of a path is followed in any case; follow decides only about the
		// last component.
		if (S_ISLNK(child->mode) && (!comps.empty() || follow)) {
			// Forty links are allowed and the next one fails, which also ends a link that leads
			// back to itself.
			if (++links > 40)
				return -ELOOP;
			std::deque<std::string> t = split(child->target);
			// The target goes in front of what is left: with l linking to "a/b", the path "l/x"
			// continues as a, b, x.
			comps.insert(comps.begin(), t.begin(), t.end());
			// An absolute target restarts at the root. A relative one goes on from the directory
			// holding the link, still on top because the link itself was never pushed.
			if (!child->target.empty() && child->target[0] == '/')
				stack.resize(1);
			continue;
		}
		stack.push_back(child);
	}
	out->kind = FOUND_NODE;
	out->n = stack.back();
	return 0;
}

/* Whether a place under /sys/module exists: asked of the loader, without ns_mu. */
static int check_virtual(const found &f)
{
	if (!ksim_module_loaded(f.module.c_str()))
		return -ENOENT;
	if (f.kind != FOUND_SYS_PARAM)
		return 0;
	std::vector<char> buf(16384);
	int n = ksim_param_list(f.module.c_str(), buf.data(), buf.size());
	if (n < 0)
		return -ENOENT;
	std::string names(buf.data(), (size_t)n);
	size_t i = 0;
	while (i < names.size()) {
		size_t j = names.find('\n', i);
		if (j == std::string::npos)
			j = names.size();
		// Compares the whole line, so "debug" does not match a parameter called "debug_level".
		if (names.compare(i, j - i, f.param) == 0)
			return 0;
		i = j + 1;
	}
	return -ENOENT;
}

int lookup(const char *path, bool follow, found *out)
{
	ns_init();
	if (!path || !*path)
		return -ENOENT;
	/* "name/" names a directory: a trailing slash follows a link and refuses anything else. */
	size_t len = strlen(path);
	// The length test leaves out "/" itself.
	bool dir_only = len > 1 && path[len - 1] == '/';
	{
		std::lock_guard<std::mutex> g(ns_mu);
		// Fills *out under the lock; the block ends before check_virtual() calls into the loader.
		int err = walk_locked(path, follow || dir_only, out);
		if (err)
			return err;
	}
	if (out->kind != FOUND_NODE) {
		if (dir_only && out->kind == FOUND_SYS_PARAM)
			return -ENOTDIR;
		return check_virtual(*out);
	}
	if (dir_only && !S_ISDIR(out->n->mode))
		return -ENOTDIR;
	return 0;
}

/* Splits off the last component and looks up the directory that holds it. */
static int parent_locked(const std::string &path, std::shared_ptr<node> *dir, std::string *name)
{
	std::deque<std::string> comps = split(path);
	if (comps.empty())
		return -EEXIST; /* the root */
	*name = comps.back();
	if (*name == "..")
		return -EINVAL;
	std::string head;
	// For "/a/b/c" the head becomes "/a/b" and the name "c"; for "/c" it stays empty and the root
	// is used.
	for (size_t i = 0; i + 1 < comps.size(); i++)
		head += "/" + comps[i];
	found f;
	int err = walk_locked(head.empty() ? "/" : head, true, &f);
	if (err)
		return err;
	if (f.kind != FOUND_NODE)
		return -EPERM; /* /sys/module has no room for new names */
	if (!S_ISDIR(f.n->mode))
		return -ENOTDIR;
	*dir = f.n;
	return 0;
}

static int add_locked(const std::string &path, std::shared_ptr<node> n, bool replace)
{
	std::shared_ptr<node> dir;
	std::string name;
	int err = parent_locked(path, &dir, &name);
	if (err)
		return err;
	// /sys/module itself is found as an ordinary node, so parent_locked() lets it through and it
	// has to be refused here.
	if (dir->sysmodule)
		return -EPERM;
	if (dir->children.count(name) && !replace)
		return -EEXIST;
	// With replace set, the old node only leaves the tree; files opened on it keep their
	// reference.
	dir->children[name] = n;
	return 0;
}

static void mkdir_p_locked(const std::string &path)
{
	std::string cur;
	for (const std::string &c : split(path)) {
		cur += "/" + c;
		found f;
		// Each prefix is walked from the root and made only when missing. Other errors are dropped
		// here, unlike in ksim_mkdir_p().
		if (walk_locked(cur, true, &f) == -ENOENT)
			add_locked(cur, make_node(S_IFDIR | 0755), false);
	}
}

static std::once_flag init_once;

// Callers must not hold ns_mu, which the first run takes. The setup uses the locked helpers, since
// ksim_mkdir() or ksim_mknod() would come back into the same call_once and never return.
void ns_init()
{
	std::call_once(init_once, [] {
		{
			std::lock_guard<std::mutex> g(ns_mu);
			root = make_node(S_IFDIR | 0755);
			mkdir_p_locked("/dev/mapper");
			mkdir_p_locked("/tmp");
			mkdir_p_locked("/sys");
			auto m = make_node(S_IFDIR | 0755);
			m->sysmodule = true;
			add_locked("/sys/module", m, false);
			add_locked("/dev/null", make_node(S_IFCHR | 0666, MKDEV(MEM_MAJOR, 3)),
				   false);
			add_locked("/dev/zero", make_node(S_IFCHR | 0666, MKDEV(MEM_MAJOR, 5)),
				   false);
		}
		// Called after ns_mu is released, so chr_mu is never taken inside it.
		memdev_init();
	});
}

static int ns_create(const char *path, std::shared_ptr<node> n)
{
	ns_init();
	if (!path)
		return -EINVAL;
	std::lock_guard<std::mutex> g(ns_mu);
	return add_locked(path, n, false);
}

// The last name is looked up in its directory rather than walked, so a symbolic link is removed
// itself and not what it points to.
static int ns_remove_node(const char *path, bool want_dir)
{
	ns_init();
	if (!path)
		return -EINVAL;
	std::lock_guard<std::mutex> g(ns_mu);
	std::shared_ptr<node> dir;
	std::string name;
	int err = parent_locked(path, &dir, &name);
	if (err)
		return err;
	auto it = dir->children.find(name);
	if (it == dir->children.end())
		return -ENOENT;
	node *n = it->second.get();
	if (want_dir) {
		if (!S_ISDIR(n->mode))
			return -ENOTDIR;
		// The /sys/module node has no children of its own, so it needs its own test to stay in
		// place.
		if (!n->children.empty() || n->sysmodule)
			return -ENOTEMPTY;
	} else if (S_ISDIR(n->mode)) {
		return -EISDIR;
	}
	dir->children.erase(it);
	return 0;
}

static int64_t block_size_of(dev_t rdev)
{
	kblk::kpart *p = kblk::get_by_dev(rdev);
	// A number without a disk behind it has size 0. Sectors are 512 bytes: 2048 of them give
	// 1048576. The reference from get_by_dev() is put back either way.
	int64_t size = p->disk ? (int64_t)(kblk::part_sectors(p) << 9) : 0;
	kblk::put_part(p);
	return size;
}

static int do_stat(const char *path, bool follow, struct ksim_stat *st)
{
	found f;
	int err = lookup(path, follow, &f);
	if (err)
		return err;
	memset(st, 0, sizeof(*st));
	switch (f.kind) {
	case FOUND_SYS_MODULE:
	case FOUND_SYS_PARAMS:
		st->mode = S_IFDIR | 0755;
		return 0;
	case FOUND_SYS_PARAM:
		st->mode = S_IFREG | 0644;
		// A fixed size, not the length of the value; readers have to go on until a read returns 0.
		st->size = 4096;
		return 0;
	case FOUND_NODE:
		break;
	}
	unsigned int mode;
	dev_t rdev;
	int64_t size = 0;
	{
		// Copied out first, so that ns_mu is free again before data_mu or the block registry is
		// used.
		std::lock_guard<std::mutex> g(ns_mu);
		mode = f.n->mode;
		rdev = f.n->rdev;
	}
	if (S_ISREG(mode)) {
		std::lock_guard<std::mutex> g(f.n->data_mu);
		size = (int64_t)f.n->data.size();
	} else if (S_ISBLK(mode)) {
		size = block_size_of(rdev);
	} else if (S_ISLNK(mode)) {
		size = (int64_t)f.n->target.size();
	}
	st->mode = mode;
	st->rdev = (uint32_t)rdev;
	st->size = size;
	return 0;
}

// Empty lines are dropped, and a count of zero or less gives no lines: "a\n\nb" yields a and b.
static std::vector<std::string> lines_of(const char *text, int n)
{
	std::vector<std::string> out;
	std::string s(text, n > 0 ? (size_t)n : 0);
	size_t i = 0;
	while (i < s.size()) {
		size_t j = s.find('\n', i);
		if (j == std::string::npos)
			j = s.size();
		if (j > i)
			out.push_back(s.substr(i, j - i));
		i = j + 1;
	}
	return out;
}

} // namespace kfs

using namespace kfs;

int ksim_ns_add_devnode(const char *path, unsigned int mode, dev_t dev)
{
	ns_init();
	std::lock_guard<std::mutex> g(ns_mu);
	std::string dir(path);
	// "/dev/mapper/x" leaves "/dev/mapper", which is created if missing; "/x" leaves nothing to
	// create.
	dir = dir.substr(0, dir.rfind('/'));
	if (!dir.empty())
		mkdir_p_locked(dir);
	// Replaces a node already under this name, so a device can be registered again without
	// removing its old node first.
	return add_locked(path, make_node(mode, dev), true);
}

int ksim_ns_remove(const char *path)
{
	return ns_remove_node(path, false);
}

int ksim_ns_resolve(const char *path, unsigned int *mode, dev_t *rdev)
{
	found f;
	int err = lookup(path, true, &f);
	if (err)
		return err;
	if (f.kind != FOUND_NODE) {
		*mode = f.kind == FOUND_SYS_PARAM ? S_IFREG : S_IFDIR;
		*rdev = 0;
		return 0;
	}
	std::lock_guard<std::mutex> g(ns_mu);
	*mode = f.n->mode;
	*rdev = f.n->rdev;
	return 0;
}

extern "C" {

int ksim_mknod(const char *path, unsigned int mode, uint32_t dev)
{
	unsigned int type = mode & S_IFMT;
	// The type bits must be present: a bare 0644 is refused, as are directories and links, which
	// have their own calls.
	if (type != S_IFBLK && type != S_IFCHR && type != S_IFREG)
		return -EINVAL;
	if (type == S_IFREG)
		dev = 0;
	return ns_create(path, make_node(mode, (dev_t)dev));
}

int ksim_mkdir(const char *path, unsigned int mode)
{
	// The mask keeps type bits in the caller's mode from changing what is created.
	return ns_create(path, make_node(S_IFDIR | (mode & 07777)));
}

// Stops at the first error; directories made before it stay. A component that exists as something
// other than a directory gives -ENOTDIR.
int ksim_mkdir_p(const char *path, unsigned int mode)
{
	ns_init();
	if (!path)
		return -EINVAL;
	std::lock_guard<std::mutex> g(ns_mu);
	std::string cur;
	for (const std::string &c : split(path)) {
		cur += "/" + c;
		found f;
		int err = walk_locked(cur, true, &f);
		if (err == -ENOENT)
			err = add_locked(cur, make_node(S_IFDIR | (mode & 07777)), false);
		else if (!err && f.kind == FOUND_NODE && !S_ISDIR(f.n->mode))
			err = -ENOTDIR;
		if (err)
			return err;
	}
	return 0;
}

int ksim_rmdir(const char *path)
{
	return ns_remove_node(path, true);
}

// The target is stored as text and not looked up, so it may name something that does not exist
// yet.
int ksim_symlink(const char *target, const char *linkpath)
{
	if (!target || !*target)
		return -ENOENT;
	auto n = make_node(S_IFLNK | 0777);
	n->target = target;
	return ns_create(linkpath, n);
}

int ksim_readlink(const char *path, char *buf, size_t len)
{
	found f;
	int err = lookup(path, false, &f);
	if (err)
		return err;
	if (f.kind != FOUND_NODE || !S_ISLNK(f.n->mode))
		return -EINVAL;
	// Cut to len without an error and without a terminating zero; the caller has to go by the
	// returned length.
	size_t n = min(len, f.n->target.size());
	memcpy(buf, f.n->target.data(), n);
	return (int)n;
}

int ksim_unlink(const char *path)
{
	return ns_remove_node(path, false);
}

int ksim_stat(const char *path, struct ksim_stat *st)
{
	return do_stat(path, true, st);
}

int ksim_lstat(const char *path, struct ksim_stat *st)
{
	return do_stat(path, false, st);
}

int ksim_readdir(const char *path, char *buf, size_t len)
{
	found f;
	int err = lookup(path, true, &f);
	if (err)
		return err;
	std::vector<std::string> names;
	std::vector<char> tmp(16384);
	if (f.kind == FOUND_SYS_PARAM)
		return -ENOTDIR;
	if (f.kind == FOUND_SYS_MODULE) {
		names.push_back("parameters");
	} else if (f.kind == FOUND_SYS_PARAMS) {
		int n = ksim_param_list(f.module.c_str(), tmp.data(), tmp.size());
		if (n < 0)
			return n;
		names = lines_of(tmp.data(), n);
	} else if (f.n->sysmodule) {
		int n = ksim_lsmod(tmp.data(), tmp.size());
		if (n < 0)
			return n;
		// Only the text before the first space of each line is the module's name.
		for (std::string &l : lines_of(tmp.data(), n))
			names.push_back(l.substr(0, l.find(' ')));
	} else {
		std::lock_guard<std::mutex> g(ns_mu);
		if (!S_ISDIR(f.n->mode))
			return -ENOTDIR;
		for (auto &c : f.n->children)
			names.push_back(c.first);
	}
	std::sort(names.begin(), names.end());
	std::string out;
	for (auto &n : names)
		out += n + "\n";
	// All names or none: "a" and "b" need 5 bytes with the final zero, and 4 is returned. A
	// shorter buffer gets -ENOSPC and is left untouched.
	if (out.size() + 1 > len)
		return -ENOSPC;
	memcpy(buf, out.c_str(), out.size() + 1);
	return (int)out.size();
}

#if LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 19)
/* The lookup's hold on its node, kept where nameidata points for path_release(). */
struct ksim_nd_hold {
	std::shared_ptr<node> n;
};

int path_lookup(const char *name, unsigned int flags, struct nameidata *nd)
{
	found f;
	might_sleep();
	if (!name || !*name)
		return -EINVAL;
	int err = lookup(name, (flags & LOOKUP_FOLLOW) != 0, &f);
	if (err)
		return err;
	if (f.kind != FOUND_NODE)
		return -ENOENT; /* parameter files have no inode a module could use */
	if ((flags & LOOKUP_DIRECTORY) && !S_ISDIR(f.n->mode))
		return -ENOTDIR;
	nd->dentry = &f.n->dentry;
	// mnt is no real mount here but a heap object sharing ownership of the node, so nd->dentry
	// stays valid after an unlink. Each successful lookup needs one path_release().
	nd->mnt = (struct vfsmount *)new ksim_nd_hold{f.n};
	nd->flags = flags;
	nd->last_type = 0;
	return 0;
}

void path_release(struct nameidata *nd)
{
	// Drops the hold, which may free the node and the dentry inside it, hence both pointers are
	// cleared. A second release then deletes null, which does nothing.
	delete (ksim_nd_hold *)nd->mnt;
	nd->mnt = NULL;
	nd->dentry = NULL;
}
#endif

} /* extern "C" */
