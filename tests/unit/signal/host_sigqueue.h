// The tests' view of the queueing rules, in plain types: the kernel's signal records and
// numbers share names with the host C library's (which GoogleTest brings in), so the tests
// never include them; host_sigqueue.cpp, built as kernel code, is the bridge. Signal numbers
// here are the device's.
#pragma once

#include <string>
#include <vector>

namespace hq {

constexpr int sighup = 1, sigint = 2, sigkill = 9, sigusr1 = 16, sigusr2 = 17, sigterm = 15,
	      sigchld = 18, sigpwr = 19, sigwinch = 20, sigurg = 21, sigstop = 23, sigtstp = 24,
	      sigcont = 25, sigttin = 26, sigttou = 27, sigrtmin = 32;
constexpr int si_user = 0, si_kernel = 0x80;
constexpr int eagain = 11;
constexpr unsigned sig_dfl = 0, sig_ign = 1;

// The info a send gives: from the current task (pid 77, uid 1000), from the kernel, or a record
// with these fields (the rest zero; pad10 is the word at offset 52).
enum class from { current_task, kernel, record };
struct info {
	int signo = 0, code = 0, err = 0, pid = 0, uid = 0, pad10 = 0;
};

// A pending list with the queue-entry counters; every call goes to the kernel's rules.
class list {
public:
	list();
	~list();
	int send(int sig, from f, const info &i = {});  // send_signal
	int queue(int sig, from f, const info &i = {}); // queue_signal
	// collect_signal: 0 or 1, with the info (fields preset to `fill` to see what is written).
	int collect(int sig, info &out, int fill = 0);
	int remove(int sig);                            // rm_from_queue
	void discard_for_stop(int sig);                 // discard_for_stop_signal
	bool pending(int sig) const;
	// Entries in the queue; false in tail_ok when the tail is not the last next field.
	int length(bool *tail_ok = nullptr) const;

private:
	void *list_;
};

// The fake slab cache of the entries, and the limit on entries in existence.
extern int entries_live;
extern bool cache_dry;
int queued();
void set_max_queued(int n);

int signal_type(int sig, unsigned handler); // with that action installed; -2 for "no table"

// The set operations, on four words.
struct set {
	unsigned w[4] = {};
};
set with(std::vector<int> sigs);
bool member(const set &s, int sig);
int first_signal(const set &pending, const set &mask);
bool any_pending(const set &pending, const set &blocked);
set drop_unblockable(set s);
std::string render(const set &s, int *length);

} // namespace hq
