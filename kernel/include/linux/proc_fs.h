// SPDX-License-Identifier: GPL-2.0-or-later
// procfs: single-show files in directories such as a namespace's /proc/net.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <linux/fs.h>
#include <linux/seq_file.h>

struct proc_dir_entry;
struct net;

// A file whose every read runs show(m, v) afresh with m->private_ = data.
// NULL if the parent already has an entry of that name (with a warning) or
// creation fails. A NULL parent is /proc itself.
struct proc_dir_entry *proc_create_single_data(const char *name, umode_t mode,
					       struct proc_dir_entry *parent,
					       int (*show)(struct seq_file *, void *), void *data);
#define proc_create_single(name, mode, parent, show)                               \
	proc_create_single_data(name, mode, parent, show, NULL)
struct proc_dir_entry *proc_mkdir(const char *name, struct proc_dir_entry *parent);
// Removes an entry and everything under it, waiting for reads in progress.
void proc_remove(struct proc_dir_entry *de);
void remove_proc_entry(const char *name, struct proc_dir_entry *parent);

namespace kern {

// /proc/net of the initial namespace.
extern struct proc_dir_entry init_proc_net;
void proc_net_init(struct net *net);
void proc_net_exit(struct net *net);

// Machine face: the whole text of a proc file, as a process of the given
// namespace (the initial one when null) reads it from start to end; nothing
// when there is no such readable file or the show function fails.
std::optional<std::string> proc_read(std::string_view path, struct net *net = nullptr);

} // namespace kern
