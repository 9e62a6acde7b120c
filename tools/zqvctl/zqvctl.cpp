#include "tools/zqvctl/zqvctl.h"

#include <cstring>
#include <exception>
#include <optional>

#include "module/zqv_brel_uapi.h"
#include "tools/client/client.h"
#include "tools/client/error.h"
#include "tools/zqvctl/args.h"
#include "tools/zqvctl/command.h"
#include "tools/zqvctl/output.h"

int zqvctl_main(std::span<const std::string_view> args, client::Transport &transport,
		std::ostream &out, std::ostream &err)
{
	using namespace zqvctl;

	std::optional<Command> command;
	try {
		command.emplace(parse_command(args));
	} catch (const UsageError &e) {
		err << "zqvctl: " << e.what() << "\n";
		if (!e.usage().empty())
			err << e.usage() << "\n";
		return 2;
	}

	try {
		client::Client c(transport);
		const std::uint16_t family = c.resolve(ZQV_GENL_NAME);
		client::Reply reply = command->dump ? c.dump(family, command->request)
						    : c.request(family, command->request);
		if (reply.error) {
			err << "zqvctl: " << command->name << ": " << std::strerror(-reply.error);
			if (!reply.message.empty())
				err << " (" << reply.message << ")";
			err << "\n";
			return 1;
		}
		print_reply(*command, reply, out);
		return 0;
	} catch (const client::Error &e) {
		err << "zqvctl: " << e.what() << "\n";
	} catch (const std::exception &e) {
		err << "zqvctl: " << command->name << ": " << e.what() << "\n";
	}
	return 1;
}
