// Two network namespaces of a test's own, joined by a veth pair: the
// watcher at 192.0.2.1, the target at 192.0.2.2, each with a resolv.conf
// that names only 127.0.0.1. Needs root.
#ifndef LINEWARDEN_TESTS_SUPPORT_NET_PAIR_H
#define LINEWARDEN_TESTS_SUPPORT_NET_PAIR_H

#include <string>

namespace lwtest {

// Adds both namespaces and the link between them (ends linkW in the
// watcher, linkT in the target); a failed step is a fatal failure that
// names it.
void AddNamespacePair(const std::string& watcher, const std::string& target,
                      const std::string& linkW, const std::string& linkT);

// Deletes both namespaces and their folders under /etc/netns.
void DeleteNamespacePair(const std::string& watcher, const std::string& target);

// Loads nft rules into the namespace; a failure is a fatal failure with
// nft's output.
void NamespaceFirewall(const std::string& ns, const std::string& rules);

// Seconds of an outage as its duration text ("1 minute 3 seconds", "less
// than 1 second") tells them.
long long DurationSeconds(const std::string& text);

}  // namespace lwtest

#endif  // LINEWARDEN_TESTS_SUPPORT_NET_PAIR_H
