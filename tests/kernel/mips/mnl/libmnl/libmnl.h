/* SPDX-License-Identifier: GPL-2.0-or-later */
/* The part of libmnl's interface that zqvctl calls, for the static MIPS
 * guest build: Debian ships no big-endian MIPS libmnl, and its source
 * package could not be fetched here. Semantics follow libmnl's
 * documentation; mnl.c has the bodies. */
#ifndef ZQV_MIPS_LIBMNL_H
#define ZQV_MIPS_LIBMNL_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <linux/netlink.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Declares a small netlink message library: socket calls, builders that append to a caller's
   buffer, and readers that walk received data. To send, put a header, then any extra header, then
   attributes, each of which advances nlmsg_len. To read, test each message or attribute with its
   ok function before using it or stepping to the next. Returned payload pointers point into the
   caller's buffer and live no longer than it does. */
#define MNL_SOCKET_AUTOPID 0
#define MNL_ALIGNTO 4
/* Rounds up to a multiple of 4, so 5 becomes 8 and 8 stays 8. The mask works only while
   MNL_ALIGNTO is a power of two. */
#define MNL_ALIGN(len) (((len) + MNL_ALIGNTO - 1) & ~(MNL_ALIGNTO - 1))
#define MNL_NLMSG_HDRLEN MNL_ALIGN(sizeof(struct nlmsghdr))
#define MNL_ATTR_HDRLEN MNL_ALIGN(sizeof(struct nlattr))

struct mnl_socket;

struct mnl_socket *mnl_socket_open(int bus);
int mnl_socket_bind(struct mnl_socket *nl, unsigned int groups, pid_t pid);
/* Also frees nl, which must not be used afterwards. */
int mnl_socket_close(struct mnl_socket *nl);
/* Meaningful only after a successful bind, which stores the id. */
unsigned int mnl_socket_get_portid(const struct mnl_socket *nl);
ssize_t mnl_socket_sendto(const struct mnl_socket *nl, const void *req, size_t siz);
ssize_t mnl_socket_recvfrom(const struct mnl_socket *nl, void *buf, size_t siz);
int mnl_socket_setsockopt(const struct mnl_socket *nl, int type, void *buf, socklen_t len);

size_t mnl_nlmsg_get_payload_len(const struct nlmsghdr *nlh);
struct nlmsghdr *mnl_nlmsg_put_header(void *buf);
void *mnl_nlmsg_put_extra_header(struct nlmsghdr *nlh, size_t size);
bool mnl_nlmsg_ok(const struct nlmsghdr *nlh, int len);
struct nlmsghdr *mnl_nlmsg_next(const struct nlmsghdr *nlh, int *len);
bool mnl_nlmsg_seq_ok(const struct nlmsghdr *nlh, unsigned int seq);
bool mnl_nlmsg_portid_ok(const struct nlmsghdr *nlh, unsigned int portid);
void *mnl_nlmsg_get_payload(const struct nlmsghdr *nlh);
void *mnl_nlmsg_get_payload_offset(const struct nlmsghdr *nlh, size_t offset);
void *mnl_nlmsg_get_payload_tail(const struct nlmsghdr *nlh);

/* The values index a table in mnl_attr_validate, and MNL_TYPE_MAX is its size, so new types belong
   before it. */
enum mnl_attr_data_type {
	MNL_TYPE_UNSPEC,
	MNL_TYPE_U8,
	MNL_TYPE_U16,
	MNL_TYPE_U32,
	MNL_TYPE_U64,
	MNL_TYPE_STRING,
	MNL_TYPE_FLAG,
	MNL_TYPE_MSECS,
	MNL_TYPE_NESTED,
	MNL_TYPE_NESTED_COMPAT,
	MNL_TYPE_NUL_STRING,
	MNL_TYPE_BINARY,
	MNL_TYPE_MAX,
};

uint16_t mnl_attr_get_type(const struct nlattr *attr);
uint16_t mnl_attr_get_payload_len(const struct nlattr *attr);
void *mnl_attr_get_payload(const struct nlattr *attr);
/* No copy and no check for a terminator; validate as MNL_TYPE_NUL_STRING first. */
const char *mnl_attr_get_str(const struct nlattr *attr);
uint32_t mnl_attr_get_u32(const struct nlattr *attr);
int mnl_attr_validate(const struct nlattr *attr, enum mnl_attr_data_type type);
bool mnl_attr_ok(const struct nlattr *attr, int len);
struct nlattr *mnl_attr_next(const struct nlattr *attr);

/* buflen is the size of the whole buffer from nlh on, not the space left. On false the message is
   unchanged. */
bool mnl_attr_put_check(struct nlmsghdr *nlh, size_t buflen, uint16_t type, size_t len,
			const void *data);
bool mnl_attr_put_u8_check(struct nlmsghdr *nlh, size_t buflen, uint16_t type, uint8_t data);
bool mnl_attr_put_u16_check(struct nlmsghdr *nlh, size_t buflen, uint16_t type, uint16_t data);
bool mnl_attr_put_u32_check(struct nlmsghdr *nlh, size_t buflen, uint16_t type, uint32_t data);
bool mnl_attr_put_u64_check(struct nlmsghdr *nlh, size_t buflen, uint16_t type, uint64_t data);
bool mnl_attr_put_strz_check(struct nlmsghdr *nlh, size_t buflen, uint16_t type, const char *data);

#ifdef __cplusplus
}
#endif

#endif
