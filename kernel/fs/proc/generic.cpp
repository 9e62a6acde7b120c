// SPDX-License-Identifier: GPL-2.0-or-later
// The proc tree. Entries are owned by their parent; a read marks its entry
// in use so that removal waits for it, as the kernel's proc_remove does.
#include <linux/proc_fs.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "kernel/accounting.h"
#include "kernel/fault.h"
#include <linux/mutex.h>
#include <linux/netdevice.h>
#include <linux/printk.h>

// Keeps a tree of named entries and renders their text on request. A path is walked from the root,
// except that "net" at the top leads to the directory of the namespace given. proc_lock guards the
// tree and the user counts but is dropped while a show callback runs, so a reader raises users
// first. Removal unlinks an entry, waits on proc_idle until its readers are gone, and only then
// frees it with its children.
struct proc_dir_entry {
	std::string name;
	umode_t mode = 0;
	proc_dir_entry *parent = nullptr;
	std::vector<std::unique_ptr<proc_dir_entry>> children;
	int (*show)(struct seq_file *, void *) = nullptr;
	void *data = nullptr;
	bool is_dir = false;
	// Reads in progress, changed under proc_lock; the entry must not be freed while this is above
	// 0.
	int users = 0;
	// Counted in the accounting (created by a caller, not by a namespace).
	bool counted = false;
};

namespace kern {
struct proc_dir_entry init_proc_net;
}

namespace {

std::mutex proc_lock;
std::condition_variable proc_idle;
proc_dir_entry proc_root;
// The /proc/net directories of the namespaces other than the initial one.
std::map<const struct net *, std::unique_ptr<proc_dir_entry>> net_dirs;

// Runs under proc_lock; the empty name tells that the initial net directory is not set up yet.
void ensure_roots()
{
	if (kern::init_proc_net.name.empty()) {
		kern::init_proc_net.name = "net";
		kern::init_proc_net.is_dir = true;
		kern::init_proc_net.mode = 0555;
	}
}

proc_dir_entry *child(proc_dir_entry *dir, std::string_view name)
{
	for (auto &c : dir->children)
		if (c->name == name)
			return c.get();
	return nullptr;
}

// Gives the path without a leading slash: entry "a" in the net directory gives "net/a". The
// recursion ends at the root or at a null parent, as the net directories have.
std::string path_of(const proc_dir_entry *de)
{
	if (!de || de == &proc_root)
		return "";
	std::string up = path_of(de->parent);
	return up.empty() ? de->name : up + "/" + de->name;
}

// Returns NULL for an injected fault, for a name that is null, empty or has a slash, and for a
// duplicate, which is also reported. A null parent means the root.
proc_dir_entry *create(const char *name, umode_t mode, proc_dir_entry *parent, bool dir)
{
	might_sleep();
	if (kern::should_fail_op("proc_create"))
		return nullptr;
	std::string_view n(name ? name : "");
	if (n.empty() || n.find('/') != std::string_view::npos)
		return nullptr;
	std::lock_guard g(proc_lock);
	ensure_roots();
	if (!parent)
		parent = &proc_root;
	if (child(parent, n)) {
		std::string what = "proc_dir_entry '" + path_of(parent) + "/" + std::string(n) +
				   "' already registered";
		kern::report_bug(what.c_str());
		return nullptr;
	}
	auto de = std::make_unique<proc_dir_entry>();
	de->name = n;
	de->mode = mode;
	de->parent = parent;
	de->is_dir = dir;
	de->counted = true;
	proc_dir_entry *p = de.get();
	// The parent now owns the entry; the raw pointer returned stays valid until the entry or a
	// directory above it is removed.
	parent->children.push_back(std::move(de));
	kern::acct_get(kern::Kind::proc);
	return p;
}

// Waits until nobody reads anything in the subtree, then uncounts it.
void drain(std::unique_lock<std::mutex> &lk, proc_dir_entry *de)
{
	// The wait releases proc_lock, which lets readers come back and lower users. A show callback
	// must therefore not remove its own entry, since its count drops only after it returns.
	proc_idle.wait(lk, [de] { return de->users == 0; });
	for (auto &c : de->children)
		drain(lk, c.get());
	// Balances the acct_get in create; the namespace net directories were not counted there.
	if (de->counted)
		kern::acct_put(kern::Kind::proc);
}

void remove_locked(std::unique_lock<std::mutex> &lk, proc_dir_entry *de)
{
	proc_dir_entry *parent = de->parent;
	auto &sib = parent->children;
	for (auto it = sib.begin(); it != sib.end(); ++it) {
		if (it->get() != de)
			continue;
		// Holds the entry alive past the erase, until drain is done with it.
		std::unique_ptr<proc_dir_entry> gone = std::move(*it);
		sib.erase(it);
		// Unlinked first: no new read can find it while we wait.
		drain(lk, gone.get());
		return;
	}
}

} // namespace

struct proc_dir_entry *proc_create_single_data(const char *name, umode_t mode,
					       struct proc_dir_entry *parent,
					       int (*show)(struct seq_file *, void *), void *data)
{
	proc_dir_entry *de = create(name, mode ? mode : 0444, parent, false);
	if (de) {
		// The entry is already in the tree at this point; a read that comes before show is set
		// finds it null and returns nothing.
		std::lock_guard g(proc_lock);
		de->show = show;
		de->data = data;
	}
	return de;
}

struct proc_dir_entry *proc_mkdir(const char *name, struct proc_dir_entry *parent)
{
	return create(name, 0555, parent, true);
}

void proc_remove(struct proc_dir_entry *de)
{
	if (!de)
		return;
	// Entries made by create have a parent, if only the root, so a null parent marks a directory
	// that callers do not own.
	if (de == &kern::init_proc_net || !de->parent) {
		kern::report_bug("proc_remove: a directory of the machine itself");
		return;
	}
	std::unique_lock lk(proc_lock);
	remove_locked(lk, de);
}

void remove_proc_entry(const char *name, struct proc_dir_entry *parent)
{
	std::unique_lock lk(proc_lock);
	ensure_roots();
	proc_dir_entry *de = child(parent ? parent : &proc_root, name ? name : "");
	if (!de) {
		// The lock is dropped before reporting.
		lk.unlock();
		std::string what = std::string("remove_proc_entry: ") + (name ? name : "") + " not found";
		kern::report_bug(what.c_str());
		return;
	}
	remove_locked(lk, de);
}

namespace kern {

void proc_net_init(struct net *net)
{
	auto dir = std::make_unique<proc_dir_entry>();
	dir->name = "net";
	dir->is_dir = true;
	dir->mode = 0555;
	net->proc_net = dir.get();
	std::lock_guard g(proc_lock);
	net_dirs[net] = std::move(dir);
}

void proc_net_exit(struct net *net)
{
	std::unique_lock lk(proc_lock);
	auto it = net_dirs.find(net);
	if (it == net_dirs.end())
		return;
	std::unique_ptr<proc_dir_entry> dir = std::move(it->second);
	net_dirs.erase(it);
	// Entries still left in the directory are waited for and uncounted here, then freed with it.
	drain(lk, dir.get());
	net->proc_net = nullptr;
}

std::optional<std::string> proc_read(std::string_view path, struct net *net)
{
	if (!net)
		net = &init_net;
	constexpr std::string_view root = "/proc/";
	if (path.substr(0, root.size()) != root)
		return std::nullopt;
	path.remove_prefix(root.size());

	std::unique_lock lk(proc_lock);
	ensure_roots();
	proc_dir_entry *de = &proc_root;
	while (!path.empty()) {
		size_t slash = path.find('/');
		// For "net/a" the first round takes "net" and leaves "a". Without a slash, substr takes
		// all that is left and the path becomes empty, which ends the loop.
		std::string_view part = path.substr(0, slash);
		path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
		if (!de->is_dir && de != &proc_root)
			return std::nullopt;
		if (de == &proc_root && part == "net")
			de = net->proc_net;
		else
			de = child(de, part);
		if (!de)
			return std::nullopt;
	}
	if (de->is_dir || de == &proc_root || !de->show || !(de->mode & 0444))
		return std::nullopt;
	// Pins the entry before the lock is dropped, so that drain waits for this read.
	de->users++;
	lk.unlock();

	// As the kernel's single-show files: a show that overflows the buffer
	// is run again with one twice the size.
	std::optional<std::string> text;
	// Each pass starts with an empty buffer, so show must be able to run more than once for one
	// read. A text of 5000 bytes overflows 4096 and is kept on the 8192 pass.
	for (size_t size = 4096;; size *= 2) {
		std::vector<char> buf(size);
		struct seq_file m = {buf.data(), size, 0, de->data};
		int err = de->show(&m, nullptr);
		if (err < 0)
			break;
		if (!seq_has_overflowed(&m)) {
			text.emplace(buf.data(), m.count);
			break;
		}
	}

	lk.lock();
	// The entry may be freed once the lock is released after this, so it is not touched again.
	if (--de->users == 0)
		proc_idle.notify_all();
	return text;
}

} // namespace kern
