// Network namespaces of a test's own: two joined by a veth pair (the
// watcher at 192.0.2.1, the target at 192.0.2.2), or several on one LAN.
// Each gets a resolv.conf that names only 127.0.0.1. Needs root.
#ifndef LINEWARDEN_TESTS_SUPPORT_NET_PAIR_H
#define LINEWARDEN_TESTS_SUPPORT_NET_PAIR_H

#include <functional>
#include <string>
#include <vector>

namespace lwtest {

// Adds both namespaces and the link between them (ends linkW in the
// watcher, linkT in the target); a failed step is a fatal failure that
// names it.
void AddNamespacePair(const std::string& watcher, const std::string& target,
                      const std::string& linkW, const std::string& linkT);

// Deletes both namespaces and their folders under /etc/netns.
void DeleteNamespacePair(const std::string& watcher, const std::string& target);

// One namespace with its loopback up; `hosts`, when given, is the
// /etc/hosts that programs run in it with `ip netns exec` see, so that they
// can name its neighbours without asking any name server.
void AddNamespace(const std::string& ns, const std::string& hosts = "");

// Deletes the namespace and its folder under /etc/netns.
void DeleteNamespace(const std::string& ns);

// A namespace on a LAN, and its address there (no prefix: the LAN is a /24).
struct LanMember {
  std::string ns;
  std::string address;
};

// Joins namespaces made by AddNamespace into one LAN: a bridge in `hub`,
// which has `hubAddress` on it, and a veth link from it to each member,
// whose end in the member is eth0. Nothing is added outside these
// namespaces. A failed step is a fatal failure that names it.
void AddLan(const std::string& hub, const std::string& hubAddress,
            const std::vector<LanMember>& members);

// Runs `work` on a thread of its own that has entered the namespace, and
// waits for it: what `work` opens there (a socket, a listening server)
// stays in that namespace, whichever thread uses it after.
void RunInNamespace(const std::string& ns, const std::function<void()>& work);

// Loads nft rules into the namespace; a failure is a fatal failure with
// nft's output.
void NamespaceFirewall(const std::string& ns, const std::string& rules);

// The packets that the counters of the namespace's nft chain `chain`
// ("inet TABLE CHAIN") have counted, all together; -1 where nft cannot list
// the chain.
long long FirewallPackets(const std::string& ns, const std::string& chain);

// Seconds of an outage as its duration text ("1 minute 3 seconds", "less
// than 1 second") tells them.
long long DurationSeconds(const std::string& text);

}  // namespace lwtest

#endif  // LINEWARDEN_TESTS_SUPPORT_NET_PAIR_H
