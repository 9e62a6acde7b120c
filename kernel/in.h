// Internet protocol numbers and address constants.
#pragma once

#include "kernel/types.h"

enum {
	IPPROTO_IP = 0,
	IPPROTO_ICMP = 1,
	IPPROTO_TCP = 6,
	IPPROTO_UDP = 17,
	IPPROTO_IPV6 = 41,
	IPPROTO_GRE = 47,
	IPPROTO_ICMPV6 = 58,
};

#define INADDR_ANY 0U
