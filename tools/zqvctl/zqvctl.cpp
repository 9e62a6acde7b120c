// SPDX-License-Identifier: GPL-2.0-or-later
#include "tools/zqvctl/zqvctl.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <vector>

#include "module/zqv_brel_uapi.h"
#include "tools/client/client.h"
#include "tools/client/error.h"
#include "tools/zqvctl/args.h"
#include "tools/zqvctl/command.h"
#include "tools/zqvctl/config.h"
#include "tools/zqvctl/metrics.h"
#include "tools/zqvctl/monitor.h"
#include "tools/zqvctl/output.h"
#include "tools/zqvctl/port.h"
#include "tools/zqvctl/syncconf.h"

namespace zqvctl {

// Runs the zqvctl command line from its words to its exit status. zqvctl_main sets up a Session
// over the caller's transport, and run_words parses the options and the command, carries it out
// and prints the result; it returns 2 for words that do not parse and 1 when carrying them out
// throws. A batch passes its lines back through run_words on the same Session, so they share one
// family lookup. syncconf instead reads its whole file first, compares it with the running state
// and sends the differences. Env supplies files, standard input and the module check, with
// Env::host giving the real ones.
Env Env::host()
{
	Env env;
	env.open = [](const std::string &path) -> std::unique_ptr<std::istream> {
		// Cleared first because a failed stream open need not set errno: a value left by an
		// earlier call would be reported as the cause. If it is still 0, ENOENT stands in.
		errno = 0;
		auto f = std::make_unique<std::ifstream>(path);
		if (!f->is_open())
			throw client::Error::from_errno(path, errno ? errno : ENOENT);
		// A directory opens, and then fails at the first read.
		std::error_code ec;
		// With ec the check does not throw for a file system error: it then counts as not a
		// directory and the stream is returned.
		if (std::filesystem::is_directory(path, ec))
			throw client::Error::from_errno(path, EISDIR);
		return f;
	};
	env.in = &std::cin;
	// A failed check gives false too, and then reads as not loaded.
	env.module_loaded = [] {
		std::error_code ec;
		// The module bears its family's name.
		return std::filesystem::exists("/sys/module/" ZQV_GENL_NAME, ec);
	};
	return env;
}

namespace {

// The family lookup's ENOENT, in words that say what to do about it. The
// family exists only in the initial network namespace: elsewhere a loaded
// module has none either.
class NotLoaded : public std::runtime_error {
public:
	explicit NotLoaded(bool loaded)
		: std::runtime_error(loaded ? "no generic netlink family " ZQV_GENL_NAME
					      " in this network namespace (the module serves the initial one only)"
					    : "the " ZQV_GENL_NAME " module is not loaded (no generic netlink family " ZQV_GENL_NAME ")"),
		  loaded(loaded)
	{
	}
	// print_version reads this to tell a module that is out of reach from one that is not loaded.
	const bool loaded;
};

// Ties one client to the cached family id. Commands reach the module through exchange, which turns
// refusals into exceptions, so its callers need not look at r.error.
class Session {
public:
	Session(client::Transport &transport, const Env &env) : env(env), client_(transport) {}

	// Looked up once, on first use: a batch of many lines asks once.
	std::uint16_t family()
	{
		// A failed lookup leaves family_ empty, so the next command, such as a later line of a
		// forced batch, asks again.
		if (!family_) {
			try {
				family_ = client_.resolve(ZQV_GENL_NAME);
			} catch (const client::Error &e) {
				// ENOENT alone is translated; other errors pass unchanged. An Env without a
				// module_loaded function counts as not loaded.
				if (e.code() == ENOENT)
					throw NotLoaded(env.module_loaded && env.module_loaded());
				throw;
			}
		}
		return *family_;
	}

	// A dump that overlapped a change is asked again.
	static constexpr int dump_tries = 4;

	// A refusal by the module throws client::Error too, with what (the
	// command's name) as its context, and so does a dump that came back
	// interrupted at every try.
	client::Reply exchange(std::string_view what, client::Request &req, bool dump)
	{
		const std::uint16_t id = family();
		client::Reply r = dump ? client_.dump(id, req) : client_.request(id, req);
		// tries counts the dumps made so far. The first is made above and up to three more below;
		// if the fourth is interrupted as well, tries is 4 and the error is thrown. An error reply
		// ends the loop and is handled after it.
		for (int tries = 1; dump && !r.error && r.interrupted; tries++) {
			if (tries == dump_tries)
				throw client::Error(std::string(what),
						    "dump interrupted by concurrent changes " +
							    std::to_string(dump_tries) + " times in a row",
						    EAGAIN);
			// The new dump replaces the interrupted one whole; entries of the two are not merged.
			r = client_.dump(id, req);
		}
		if (r.error) {
			// r.error is a negative errno, so it is negated for strerror and for the exception's
			// code. The text sent with the refusal, if there is one, follows in parentheses.
			std::string reason = std::strerror(-r.error);
			if (!r.message.empty())
				reason += " (" + r.message + ")";
			throw client::Error(std::string(what), reason, -r.error);
		}
		return r;
	}

	client::Attrs status(std::string_view what)
	{
		client::Request req(ZQV_CMD_GET_STATUS, ZQV_GENL_VERSION);
		client::Reply r = exchange(what, req, false);
		// Checked because front() on an empty list is undefined.
		if (r.messages.empty())
			throw client::Error(std::string(what), "no reply");
		return r.messages.front().attrs;
	}

	// The events group of the family.
	std::uint32_t events_group()
	{
		// Called for its error: a missing family ends here as NotLoaded, in words that help,
		// rather than as the plain error of the lookup below.
		family();
		client::Family f = client_.lookup(ZQV_GENL_NAME);
		auto g = f.groups.find(ZQV_MCGRP_EVENTS);
		if (g == f.groups.end())
			throw client::Error("monitor", "the module has no \"" ZQV_MCGRP_EVENTS "\" group (too old?)");
		return g->second;
	}

	client::Client &client() { return client_; }

	// A reference, so the Env must outlive the Session.
	const Env &env;

private:
	client::Client client_;
	std::optional<std::uint16_t> family_;
};

struct Options {
	bool json = false;
	bool pretty = false;
	bool stats = false;
	bool force = false;
	bool help = false;
	bool version = false;
	std::optional<std::string> batch;
};

bool is_any(std::string_view word, std::initializer_list<std::string_view> names)
{
	for (std::string_view n : names)
		if (word == n)
			return true;
	return false;
}

// The options before the object; returns how many words they took. -h and
// -V end them: what follows is not looked at, as with ip.
std::size_t parse_options(std::span<const std::string_view> args, Options &o, bool in_batch)
{
	std::size_t i = 0;
	// A lone "-" and an empty word end the options and are left for the command parser.
	for (; i < args.size() && args[i].size() > 1 && args[i].starts_with('-'); i++) {
		const std::string_view w = args[i];
		if (is_any(w, {"-j", "-json", "--json"})) {
			o.json = true;
		} else if (is_any(w, {"-p", "-pretty", "--pretty"})) {
			o.pretty = true;
		} else if (is_any(w, {"-s", "-stats", "-statistics", "--stats"})) {
			o.stats = true;
		} else if (is_help(w)) {
			o.help = true;
			return i + 1;
		} else if (is_any(w, {"-V", "-version", "--version"})) {
			o.version = true;
			return i + 1;
		} else if (!in_batch && is_any(w, {"-force", "--force"})) {
			o.force = true;
		} else if (!in_batch && is_any(w, {"-b", "-batch", "--batch"})) {
			if (i + 1 == args.size())
				throw UsageError("missing FILE after " + std::string(w), general_usage());
			// The next word is taken as FILE whatever it looks like, so "-batch -" names standard
			// input and is not read as an option.
			o.batch = std::string(args[++i]);
		} else if (in_batch && is_any(w, {"-force", "--force", "-b", "-batch", "--batch"})) {
			// Reached in a batch only, since the two branches above take these words elsewhere. It
			// has its own message because the options do exist, just not here.
			throw UsageError("option '" + std::string(w) + "' is not allowed in a batch");
		} else {
			throw UsageError("unknown option '" + std::string(w) + "'", general_usage());
		}
	}
	return i;
}

const char tool_version[] = ZQVCTL_VERSION;
const char tool_git_hash[] = ZQVCTL_GIT_HASH;

std::string tool_line()
{
	return std::string("zqvctl ") + tool_version + " (git " + tool_git_hash + ")\n";
}

std::string module_line(const std::optional<client::Attrs> &module, bool elsewhere)
{
	// elsewhere matters only without a module reply; with one, the versions are printed and an
	// attribute left out shows as "unknown".
	if (!module)
		return elsewhere ? ZQV_GENL_NAME " module: loaded, not reachable from this network namespace\n"
				 : ZQV_GENL_NAME " module: not loaded\n";
	const auto str = [&](std::uint16_t attr) {
		std::optional<std::string> s = module->str(attr);
		return s ? *s : std::string("unknown");
	};
	const std::optional<std::uint32_t> abi = module->u32(ZQV_ATTR_ABI_VERSION);
	return ZQV_GENL_NAME " module " + str(ZQV_ATTR_MODULE_VERSION) + " (git " +
	       str(ZQV_ATTR_MODULE_GIT_HASH) + "), ABI " + (abi ? std::to_string(*abi) : "unknown") +
	       "\n";
}

// "module": null when the module is not loaded, {"reachable": false} when
// it is but its family is not in this namespace.
std::string version_json(const std::optional<client::Attrs> &module, bool elsewhere, bool pretty)
{
	Json j = {{"version", tool_version}, {"git_hash", tool_git_hash}, {"module", nullptr}};
	if (elsewhere)
		j["module"] = {{"reachable", false}};
	if (module) {
		Json m = Json::object();
		if (auto v = module->str(ZQV_ATTR_MODULE_VERSION))
			m["version"] = *v;
		if (auto v = module->str(ZQV_ATTR_MODULE_GIT_HASH))
			m["git_hash"] = *v;
		if (auto v = module->u32(ZQV_ATTR_ABI_VERSION))
			m["abi_version"] = *v;
		j["module"] = m;
	}
	return json_text(j, pretty);
}

void print_version(const Options &o, Session &s, std::ostream &out)
{
	// The tool's own line stands even when asking the module fails.
	if (!o.json)
		out << tool_line();
	std::optional<client::Attrs> module;
	bool elsewhere = false;
	// A missing family is an answer here, not a failure: NotLoaded is caught and the command still
	// ends with status 0. Other errors go on to run_words, and in JSON mode nothing has been
	// printed by then.
	try {
		module = s.status("version");
	} catch (const NotLoaded &e) {
		elsewhere = e.loaded;
	}
	out << (o.json ? version_json(module, elsewhere, o.pretty) : module_line(module, elsewhere));
}

// Joins three sources: the status reply, the tunnels dump, and the status view, whose text yields
// the wired ports. They are read one after another, not as one snapshot, and printing waits until
// the last is in, so a failure leaves no partial configuration on out.
void print_config(const Command &c, Session &s, std::ostream &out)
{
	const client::Attrs status = s.status(c.name);
	client::Request req(ZQV_CMD_LIST_TUNNELS, ZQV_GENL_VERSION);
	const client::Reply tunnels = s.exchange(c.name, req, true);
	std::unique_ptr<std::istream> view = s.env.open(s.env.status_view);
	const std::string text(std::istreambuf_iterator<char>(*view), {});
	if (view->bad())
		throw client::Error(s.env.status_view, "read failed");
	out << config_text(status, tunnels, wired_ports(text, s.env.status_view), c.json, c.pretty);
}

// A collector that finds the module gone must not serve its last figures:
// what fails still prints zqv_brel_up 0, and then the error.
void print_metrics(const Command &c, Session &s, std::ostream &out)
{
	// Filled completely before anything is written, so the output holds either the full figures or
	// the down text, never a mix.
	std::string text;
	try {
		const client::Attrs status = s.status(c.name);
		client::Request tunnels_req(ZQV_CMD_LIST_TUNNELS, ZQV_GENL_VERSION);
		const client::Reply tunnels = s.exchange(c.name, tunnels_req, true);
		client::Request macs_req(ZQV_CMD_DUMP_MACS, ZQV_GENL_VERSION);
		const client::Reply macs = s.exchange(c.name, macs_req, true);
		text = metrics_text(status, tunnels, macs);
	} catch (...) {
		out << metrics_down_text();
		// Thrown on so that run_words prints the error and returns 1 even though some output was
		// written.
		throw;
	}
	out << text;
}

// The hooks, wired ports marked; from the status view.
std::vector<Hook> running_hooks(Session &s)
{
	std::unique_ptr<std::istream> view = s.env.open(s.env.status_view);
	const std::string text(std::istreambuf_iterator<char>(*view), {});
	if (view->bad())
		throw client::Error(s.env.status_view, "read failed");
	return ingress_hooks(text, s.env.status_view);
}

// The whole file is read before anything is asked or sent; the first
// command the module refuses stops the rest, as in a batch.
int run_syncconf(const SyncArgs &a, Session &s, std::ostream &out, std::ostream &err)
{
	// Help needs neither the file nor the module, so it comes before both.
	if (a.help) {
		out << sync_usage() << "\n";
		return 0;
	}
	std::unique_ptr<std::istream> file;
	// in is borrowed: from the Env for "-", otherwise from file, which owns the opened stream
	// until the function returns. An Env may have no standard input, hence the null check below.
	std::istream *in = s.env.in;
	if (a.file != "-") {
		file = s.env.open(a.file);
		in = file.get();
	}
	if (!in)
		throw client::Error(a.file, "no standard input");
	// LineError is caught here because the message needs the file name and line, and a bad line
	// ends in status 2 like other usage errors. A failed read goes on to run_words and gives 1.
	WantedConfig wanted;
	try {
		wanted = read_config(*in, a.file);
	} catch (const LineError &e) {
		err << "zqvctl: " << a.file << ":" << e.line << ": " << e.what() << "\n";
		if (!e.usage().empty())
			err << e.usage() << "\n";
		return 2;
	}

	const std::string what = "syncconf";
	const client::Attrs status = s.status(what);
	client::Request list(ZQV_CMD_LIST_TUNNELS, ZQV_GENL_VERSION);
	const client::Reply tunnels = s.exchange(what, list, true);
	// The state is taken once and the whole list of changes is worked out from it; it is not read
	// again between commands. A dry run queries the module just the same and only skips the
	// sending.
	const RunningConfig running = running_config(status, tunnels, running_hooks(s));
	for (const Change &c : sync_changes(running, wanted)) {
		if (a.dry_run) {
			out << c.words << "\n";
			continue;
		}
		const std::vector<std::string_view> words = line_words(c.words);
		// Each change goes through the parser as a batch line would. The words are views into
		// c.words, which lives for the whole iteration.
		Command command = parse_command(words, false, false);
		try {
			s.exchange(c.line ? command.name : c.words, command.request, false);
		} catch (const client::Error &e) {
			err << "zqvctl: " << (c.line ? a.file + ":" + std::to_string(c.line) : what) << ": "
			    << e.what() << "\n";
			// Changes already sent stay in force; a new run compares again and sends what still
			// differs.
			return 1;
		}
	}
	return 0;
}

int monitor(const Command &c, Session &s, std::ostream &out, std::ostream &err)
{
	const std::uint32_t group = s.events_group();
	const client::Attrs status = s.status(c.name);
	// The count of lost events, read before monitoring starts, is passed along as the starting
	// figure, 0 if the reply has none. The family id is cached by now, so this asks nothing more
	// of the module.
	MonitorSource src{s.client(), s.family(), group, status.u64(ZQV_ATTR_EVENTS_LOST).value_or(0), s.env.idle};
	return run_monitor(c, src, out, err);
}

void print_hooks(const Command &c, Session &s, std::ostream &out)
{
	client::Request hooks_req(ZQV_CMD_LIST_HOOKS, ZQV_GENL_VERSION);
	const client::Reply hooks = s.exchange(c.name, hooks_req, true);
	// The list needs the hooks alone. A single port also needs the tunnels, from which port_info
	// explains a missing hook.
	if (c.output == Output::hooks) {
		out << hooks_text(hooks, c.json, c.pretty);
		return;
	}
	client::Request tunnels_req(ZQV_CMD_LIST_TUNNELS, ZQV_GENL_VERSION);
	const client::Reply tunnels = s.exchange(c.name, tunnels_req, true);
	out << port_info(c.ifname, hooks, tunnels, c.json, c.pretty);
}

// Declared ahead because run_words and run_batch call each other. The nesting stops at one level:
// parse_options refuses -batch inside a batch.
int run_batch(const Options &o, Session &s, std::ostream &out, std::ostream &err);

// One command line, or one line of a batch; prefix starts every error.
int run_words(std::span<const std::string_view> args, Options o, Session &s, std::ostream &out,
	      std::ostream &err, const std::string &prefix, bool in_batch)
{
	// At most one of these two is set; with -version or -batch both stay empty. The later steps
	// and the error text at the end choose by that.
	std::optional<Command> command;
	std::optional<SyncArgs> sync;
	try {
		const std::size_t n = parse_options(args, o, in_batch);
		if (o.help) {
			out << full_help() << "\n";
			return 0;
		}
		// The version and batch options win over any command word. The size test comes before
		// args[n], which does not exist when the options were the last words.
		const bool syncconf = !o.version && !o.batch && n < args.size() && args[n] == "syncconf";
		if (syncconf && in_batch)
			throw UsageError("syncconf is not allowed in a batch");
		if (syncconf)
			sync.emplace(parse_sync_args(args.subspan(n + 1)));
		else if (!o.version && !o.batch) {
			command.emplace(parse_command(args.subspan(n), o.json, o.pretty));
			command->stats = o.stats;
		} else if (o.batch && n != args.size())
			throw UsageError("unexpected argument '" + std::string(args[n]) + "' after -batch FILE",
					 general_usage());
	} catch (const UsageError &e) {
		err << prefix << e.what() << "\n";
		if (!e.usage().empty())
			err << e.usage() << "\n";
		return 2;
	}

	try {
		if (o.version) {
			print_version(o, s, out);
			return 0;
		}
		if (o.batch)
			return run_batch(o, s, out, err);
		if (sync)
			return run_syncconf(*sync, s, out, err);
		// command is set by now: help, version, batch and syncconf have all returned above.
		switch (command->output) {
		case Output::help:
			out << command->help;
			return 0;
		case Output::config:
			print_config(*command, s, out);
			return 0;
		case Output::metrics:
			print_metrics(*command, s, out);
			return 0;
		case Output::monitor:
			return monitor(*command, s, out, err);
		case Output::hooks:
		case Output::port:
			print_hooks(*command, s, out);
			return 0;
		// The remaining commands are one exchange, a dump or a single request, printed by
		// print_reply.
		default: {
			client::Reply r = s.exchange(command->name, command->request, command->dump);
			print_reply(*command, r, out);
			return 0;
		}
		}
	} catch (const NotLoaded &e) {
		err << prefix << e.what() << "\n";
	} catch (const client::Error &e) {
		err << prefix << e.what() << "\n";
	} catch (const std::exception &e) {
		// Exceptions of other types carry no context of their own, so the command's name is put in
		// front. The order of the tests mirrors how the words were parsed.
		const std::string what = command ? command->name
					 : sync	 ? "syncconf"
					 : o.batch ? "batch" : "version";
		err << prefix << what << ": " << e.what() << "\n";
	}
	return 1;
}

int run_batch(const Options &o, Session &s, std::ostream &out, std::ostream &err)
{
	const std::string &name = *o.batch;
	std::unique_ptr<std::istream> file;
	std::istream *in = s.env.in;
	if (name != "-") {
		file = s.env.open(name);
		in = file.get();
	}
	if (!in)
		throw client::Error(name, "no standard input");

	// Output options carry over to every line, but -force and -batch do not. run_words takes its
	// options by value, so a "-j" within one line does not reach the next.
	Options line_options;
	line_options.json = o.json;
	line_options.pretty = o.pretty;
	line_options.stats = o.stats;
	bool failed = false;
	std::string line;
	for (unsigned long n = 1; std::getline(*in, line); n++) {
		const std::vector<std::string_view> words = line_words(line);
		if (words.empty())
			continue;
		const std::string prefix = "zqvctl: " + name + ":" + std::to_string(n) + ": ";
		if (int status = run_words(words, line_options, s, out, err, prefix, true)) {
			if (!o.force)
				return status;
			failed = true;
		}
	}
	// Tells a read error from the end of the file. The lines before it have been carried out by
	// then, unlike in syncconf.
	if (in->bad())
		throw client::Error(name, "read failed");
	return failed ? 1 : 0;
}

} // namespace

} // namespace zqvctl

int zqvctl_main(std::span<const std::string_view> args, client::Transport &transport,
		std::ostream &out, std::ostream &err, const zqvctl::Env &env)
{
	zqvctl::Session s(transport, env);
	return zqvctl::run_words(args, {}, s, out, err, "zqvctl: ", false);
}

// The temporary Env lives until the call returns, so the reference the Session keeps stays valid
// throughout.
int zqvctl_main(std::span<const std::string_view> args, client::Transport &transport,
		std::ostream &out, std::ostream &err)
{
	return zqvctl_main(args, transport, out, err, zqvctl::Env::host());
}
