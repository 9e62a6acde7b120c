// SPDX-License-Identifier: GPL-2.0-or-later
#include <dlfcn.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "kernel/accounting.h"
#include <linux/errno.h>
#include "kernel/modules.h"
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/printk.h>
#include <linux/rcupdate.h>

namespace kern {
namespace {

// Loads one module image at a time with dlopen, applies its parameters, runs its init and later
// takes it down again. Parameters live in a map filled by param_registration objects and guarded
// by params_lock; module_load, param_write and param_read go through each entry's set and get
// operations. The image variables are set only after init succeeds and are cleared by unload. The
// module's live flag and reference count decide together whether it can be pinned or removed. The
// integer and bool parsers at the end back the standard parameter operations.
std::mutex params_lock;
std::map<std::string, const kernel_param *, std::less<>> params;
void *image;
::module *image_module;
std::string image_path;
void (*exit_fn)(void);

std::string module_name_of(const std::string &path)
{
	// Without a slash, npos + 1 wraps to 0 and the whole path is kept. "/tmp/foo.ko.so" gives
	// "foo", cut at the first dot.
	std::string base = path.substr(path.find_last_of('/') + 1);
	return base.substr(0, base.find('.'));
}

} // namespace

param_registration::param_registration(const kernel_param *p) : param(p)
{
	std::lock_guard g(params_lock);
	// The map keeps the pointer, so the kernel_param must outlive its registration. A second
	// registration of the same name replaces the first.
	params[p->name] = p;
}

param_registration::~param_registration()
{
	std::lock_guard g(params_lock);
	params.erase(param->name);
}

// Returns 0 or a negative errno. The text in why, which may be null, is set only for the failures
// up to the symbol check; a bad parameter is logged instead, and an init error is just returned.
int module_load(const std::string &path, const ParamList &load_params, std::string *why)
{
	if (image) {
		if (why)
			*why = "module already loaded";
		return -EEXIST;
	}
	// RTLD_NOW makes an unresolved function fail here rather than at its first call.
	void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
	if (!h) {
		if (why)
			*why = std::string("image: ") + dlerror();
		return -ENOEXEC;
	}
	auto init = reinterpret_cast<int (*)(void)>(dlsym(h, "init_module"));
	auto exit = reinterpret_cast<void (*)(void)>(dlsym(h, "cleanup_module"));
	auto *license = static_cast<const char *>(dlsym(h, "__module_license"));
	auto *mod = static_cast<::module *>(dlsym(h, "__this_module"));
	std::string name = module_name_of(path);
	if (!init || !exit || !license || !mod) {
		if (why)
			*why = "image: not a module (init_module, cleanup_module, __this_module or licence missing)";
		dlclose(h);
		return -ENOEXEC;
	}

	for (const auto &[key, value] : load_params) {
		int err = -ENOENT;
		{
			// Held only around the lookup and set. A param_registration destroyed by the dlclose
			// below takes this same lock, so it must be free by then.
			std::lock_guard g(params_lock);
			auto it = params.find(key);
			if (it != params.end())
				err = it->second->ops->set(value.c_str(), it->second);
		}
		// An unknown name costs only a warning, and the remaining parameters are still applied.
		if (err == -ENOENT) {
			printk(KERN_WARNING "%s: unknown parameter '%s' ignored\n", name.c_str(), key.c_str());
			continue;
		}
		if (err) {
			printk(KERN_ERR "%s: '%s' invalid for parameter '%s'\n", name.c_str(), value.c_str(),
			       key.c_str());
			dlclose(h);
			return err;
		}
	}

	// Live from init on: init may register what others call in through.
	mod->live.store(true);
	int err = init();
	if (err) {
		mod->live.store(false);
		// RCU callbacks queued by init may point into the image, so they have to finish before it
		// is unmapped.
		rcu_barrier();
		dlclose(h);
		return err;
	}
	image = h;
	image_module = mod;
	image_path = path;
	exit_fn = exit;
	return 0;
}

int module_unload()
{
	if (!image)
		return -ENOENT;
	// As delete_module: refused while pinned, then nobody may pin it again.
	bool expected = true;
	// The exchange lets just one caller go from live to dying; a module that is no longer live
	// gives -EBUSY too.
	if (image_module->refcnt.load() || !image_module->live.compare_exchange_strong(expected, false))
		return -EBUSY;
	// Second look at the count: a try_module_get may have raised it after the first check and
	// still seen live set. The pin wins, and live is restored.
	if (image_module->refcnt.load()) {
		image_module->live.store(true);
		return -EBUSY;
	}
	exit_fn();
	// Runs after exit_fn, which may itself queue callbacks, and before dlclose takes their code
	// away.
	rcu_barrier();
	dlclose(image);
	image = nullptr;
	image_module = nullptr;
	exit_fn = nullptr;
	// A next load must map a fresh image, with fresh statics.
	if (void *still = dlopen(image_path.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
		// RTLD_NOLOAD gives a handle only if the image is still mapped, and that handle counts as
		// a reference of its own, dropped here.
		dlclose(still);
		report_bug("module image still mapped after unload");
	}
	return 0;
}

bool module_loaded()
{
	return image != nullptr;
}

void *module_symbol(const char *name)
{
	return image ? dlsym(image, name) : nullptr;
}

// Returns -ENOENT for an unknown name, -EACCES without the owner's write bit, else what the set
// operation returns. Lookup and set share one hold of params_lock, so the entry cannot be
// unregistered in between.
int param_write(const std::string &name, const std::string &value)
{
	std::lock_guard g(params_lock);
	auto it = params.find(name);
	if (it == params.end())
		return -ENOENT;
	if (!(it->second->perm & 0200))
		return -EACCES;
	return it->second->ops->set(value.c_str(), it->second);
}

std::optional<std::string> param_read(const std::string &name)
{
	std::lock_guard g(params_lock);
	auto it = params.find(name);
	if (it == params.end())
		return std::nullopt;
	// As large as the 4096 bytes the standard get operations may write.
	std::string buf(4096, '\0');
	int n = it->second->ops->get(buf.data(), it->second);
	if (n < 0)
		return std::nullopt;
	buf.resize(static_cast<size_t>(n));
	return buf;
}

} // namespace kern

bool try_module_get(struct module *mod)
{
	if (!mod)
		return true;
	// Counts first and looks at live second, the reverse of module_unload. Whichever way the two
	// interleave, either this call sees live cleared and backs out, or the unload sees the count
	// and gives up. A null module counts as pinned, and module_put ignores it.
	mod->refcnt.fetch_add(1);
	if (mod->live.load())
		return true;
	mod->refcnt.fetch_sub(1);
	return false;
}

void module_put(struct module *mod)
{
	// fetch_sub returns the old value: 1 is the normal last put, while 0 means there was no
	// reference to drop.
	if (mod && mod->refcnt.fetch_sub(1) <= 0)
		kern::report_bug("module_put: reference count below zero");
}

unsigned int module_refcount(struct module *mod)
{
	return static_cast<unsigned int>(mod->refcnt.load());
}

// Integer parsing as the kernel's kstrto*: optional sign for signed types,
// base 0 takes 0x and 0 prefixes, one trailing newline is allowed.
static int parse_ull(const char *s, unsigned int base, unsigned long long *res)
{
	if (!s || !*s || *s == '-' || *s == ' ')
		return -EINVAL;
	if (*s == '+')
		s++;
	char *end;
	errno = 0;
	unsigned long long v = std::strtoull(s, &end, static_cast<int>(base));
	// No digits at all, as in "\n" or "+".
	if (end == s)
		return -EINVAL;
	if (*end == '\n')
		end++;
	if (*end)
		return -EINVAL;
	// Checked last, so an overflowing number followed by junk gives -EINVAL, not -ERANGE.
	if (errno == ERANGE)
		return -ERANGE;
	*res = v;
	return 0;
}

int kstrtoul(const char *s, unsigned int base, unsigned long *res)
{
	unsigned long long v;
	int err = parse_ull(s, base, &v);
	if (err)
		return err;
	*res = static_cast<unsigned long>(v);
	return 0;
}

int kstrtouint(const char *s, unsigned int base, unsigned int *res)
{
	unsigned long long v;
	int err = parse_ull(s, base, &v);
	if (err)
		return err;
	// unsigned int is narrower than the parsed type: 4294967295 passes, 4294967296 is -ERANGE.
	if (v > UINT_MAX)
		return -ERANGE;
	*res = static_cast<unsigned int>(v);
	return 0;
}

int kstrtoint(const char *s, unsigned int base, int *res)
{
	bool neg = s && *s == '-';
	unsigned long long v;
	// The sign is stripped here because parse_ull refuses '-', which also makes "--5" fail.
	int err = parse_ull(neg ? s + 1 : s, base, &v);
	if (err)
		return err;
	// The negative side reaches one further: "-2147483648" parses as 2147483648, is allowed, and
	// is negated as long long, where it cannot overflow.
	if (neg ? v > static_cast<unsigned long long>(INT_MAX) + 1 : v > INT_MAX)
		return -ERANGE;
	*res = neg ? static_cast<int>(-static_cast<long long>(v)) : static_cast<int>(v);
	return 0;
}

int kstrtobool(const char *s, bool *res)
{
	if (!s)
		return -EINVAL;
	// Only the first character counts, as in the kernel, but for on and off.
	switch (s[0]) {
	case 'y': case 'Y': case 't': case 'T': case '1':
		*res = true;
		return 0;
	case 'n': case 'N': case 'f': case 'F': case '0':
		*res = false;
		return 0;
	case 'o': case 'O':
		// The second letter decides between on and off; a lone "o" meets the terminator and is
		// -EINVAL.
		if (s[1] == 'n' || s[1] == 'N') {
			*res = true;
			return 0;
		}
		if (s[1] == 'f' || s[1] == 'F') {
			*res = false;
			return 0;
		}
		return -EINVAL;
	default:
		return -EINVAL;
	}
}

// The standard operations, as the kernel's STANDARD_PARAM_DEF: the parse's
// own error, and the variable written only when the value parses.
#define STANDARD_PARAM_DEF(name, type, format, strtolfn)                          \
	int param_set_##name(const char *val, const struct kernel_param *kp)      \
	{                                                                         \
		type v;                                                           \
		int err = strtolfn(val, 0, &v);                                   \
		if (err)                                                          \
			return err;                                               \
		__atomic_store_n(static_cast<type *>(kp->arg), v, __ATOMIC_RELAXED); \
		return 0;                                                         \
	}                                                                         \
	int param_get_##name(char *buf, const struct kernel_param *kp)            \
	{                                                                         \
		return snprintf_k(buf, 4096, format "\n",                         \
				  __atomic_load_n(static_cast<type *>(kp->arg), __ATOMIC_RELAXED)); \
	}

// Parsing with base 0 means "0x10" stores 16 and "010" stores 8.
STANDARD_PARAM_DEF(uint, unsigned int, "%u", kstrtouint)
STANDARD_PARAM_DEF(int, int, "%d", kstrtoint)
STANDARD_PARAM_DEF(ulong, unsigned long, "%lu", kstrtoul)

int param_set_bool(const char *val, const struct kernel_param *kp)
{
	bool v;
	// A bare name on the command line means yes.
	int err = kstrtobool(val ? val : "1", &v);
	if (err)
		return err;
	// One atomic store, so a concurrent reader gets the old or the new value.
	__atomic_store_n(static_cast<bool *>(kp->arg), v, __ATOMIC_RELAXED);
	return 0;
}

int param_get_bool(char *buf, const struct kernel_param *kp)
{
	return snprintf_k(buf, 4096, "%c\n", __atomic_load_n(static_cast<bool *>(kp->arg), __ATOMIC_RELAXED) ? 'Y' : 'N');
}

// The operations cast kp->arg without a check, so each table must be paired with a variable of
// exactly its type.
const struct kernel_param_ops param_ops_uint = {.flags = 0, .set = param_set_uint, .get = param_get_uint, .free = nullptr};
const struct kernel_param_ops param_ops_int = {.flags = 0, .set = param_set_int, .get = param_get_int, .free = nullptr};
const struct kernel_param_ops param_ops_ulong = {.flags = 0, .set = param_set_ulong, .get = param_get_ulong, .free = nullptr};
const struct kernel_param_ops param_ops_bool = {.flags = 0, .set = param_set_bool, .get = param_get_bool, .free = nullptr};
