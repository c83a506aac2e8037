// Administration: every function reads QM_STORE afresh and forwards to the store it selects.
#include "mqi/admin.h"

#include <cstdlib>
#include <type_traits>

#include "mqi/store/store.h"

namespace mqi {
namespace {

constexpr const char* kDefaultStore = "/var/lib/qtransfer";

// Runs f on the store QM_STORE selects; a store that cannot be opened is f's failure.
template <typename F>
std::invoke_result_t<F, Store&> withStore(F&& f) {
  Result<std::shared_ptr<Store>> store = openStore(storeLocation());
  if (!store.ok()) return store.status;
  return f(*store.value);
}

}  // namespace

std::string storeLocation() {
  const char* v = std::getenv("QM_STORE");
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(kDefaultStore);
}

std::string lastConnectError() { return connectErrorText(); }

std::string withoutPassword(const std::string& location) {
  std::string out = location;
  // The user information of a URI: scheme://user:password@host
  size_t scheme = out.find("://");
  if (scheme != std::string::npos) {
    size_t start = scheme + 3;
    size_t at = out.find('@', start);
    size_t slash = out.find('/', start);
    size_t colon = out.find(':', start);
    if (at != std::string::npos && (slash == std::string::npos || at < slash) &&
        colon != std::string::npos && colon < at)
      out.replace(colon + 1, at - colon - 1, "***");
  }
  // password=... as a URI parameter or a key=value pair, up to '&' or a blank
  for (size_t at = out.find("password="); at != std::string::npos;
       at = out.find("password=", at + 1)) {
    size_t value = at + 9;
    size_t end = out.find_first_of("& \t", value);
    out.replace(value, (end == std::string::npos ? out.size() : end) - value, "***");
  }
  return out;
}

Status createQueueManager(const std::string& name, const QueueManagerOptions& options) {
  return withStore([&](Store& s) {
    if (Status st = s.createQueueManager(name, options); !st.ok()) return st;
    if (options.deadLetterQName.empty()) return Status::Ok();
    QueueAttributes dlq;
    dlq.description = "dead-letter queue";
    dlq.backoutThreshold = 0;  // what lands here stays
    QueueManagerChanges changes;
    changes.deadLetterQName = options.deadLetterQName;
    Status st = s.defineQueue(name, options.deadLetterQName, dlq);
    if (st.ok()) st = s.alterQueueManager(name, changes);
    if (!st.ok()) s.deleteQueueManager(name);
    return st;
  });
}
Status startQueueManager(const std::string& name) {
  return withStore([&](Store& s) { return s.startQueueManager(name); });
}
Status stopQueueManager(const std::string& name, bool quiesce) {
  return withStore([&](Store& s) { return s.stopQueueManager(name, quiesce); });
}
Status deleteQueueManager(const std::string& name) {
  return withStore([&](Store& s) { return s.deleteQueueManager(name); });
}
Result<std::vector<QueueManagerInfo>> listQueueManagers() {
  return withStore([&](Store& s) { return s.listQueueManagers(); });
}
Result<QueueManagerInfo> describeQueueManager(const std::string& name) {
  return withStore([&](Store& s) { return s.describeQueueManager(name); });
}
Status setDefaultQueueManager(const std::string& name) {
  return withStore([&](Store& s) { return s.setDefaultQueueManager(name); });
}
Result<StoreSpace> measureSpace(const std::string& name) {
  return withStore([&](Store& s) { return s.measureSpace(name); });
}

Result<CheckReport> checkQueueManager(const std::string& name) {
  return withStore([&](Store& s) { return s.checkQueueManager(name); });
}

Result<CompactReport> compactQueueManager(const std::string& name) {
  return withStore([&](Store& s) { return s.compactQueueManager(name); });
}

Status setMaxUncommittedMsgs(const std::string& name, int32_t value) {
  return withStore([&](Store& s) { return s.setMaxUncommittedMsgs(name, value); });
}
Result<std::vector<SessionInfo>> listSessions(const std::string& qmgr) {
  return withStore([&](Store& s) { return s.listSessions(qmgr); });
}
Result<SessionEnd> endSession(const std::string& qmgr, int64_t sessionId) {
  return withStore([&](Store& s) { return s.endSession(qmgr, sessionId); });
}
Status alterQueueManager(const std::string& name, const QueueManagerChanges& changes) {
  return withStore([&](Store& s) {
    if (changes.sessionLeaseSeconds && (*changes.sessionLeaseSeconds < kMinSessionLease ||
                                        *changes.sessionLeaseSeconds > kMaxSessionLease))
      return Status::Error("the session lease must be " + std::to_string(kMinSessionLease) + ".." +
                           std::to_string(kMaxSessionLease) + " seconds");
    if (changes.defaultBackoutThreshold &&
        (*changes.defaultBackoutThreshold < 0 || *changes.defaultBackoutThreshold > 999999999))
      return Status::Error("the default backout threshold must be 0..999999999");
    if (changes.deadLetterQName && !changes.deadLetterQName->empty()) {
      Result<QueueInfo> dlq = s.describeQueue(name, *changes.deadLetterQName);
      if (!dlq.ok()) return dlq.status.withContext("dead-letter queue");
    }
    return s.alterQueueManager(name, changes);
  });
}
Status defineQueue(const std::string& qmgr, const std::string& queue,
                   const QueueAttributes& attributes) {
  return withStore([&](Store& s) {
    if (attributes.backoutThreshold) return s.defineQueue(qmgr, queue, attributes);
    Result<QueueManagerInfo> qm = s.describeQueueManager(qmgr);
    if (!qm.ok()) return qm.status;
    QueueAttributes withThreshold = attributes;
    withThreshold.backoutThreshold = qm.value.defaultBackoutThreshold;
    return s.defineQueue(qmgr, queue, withThreshold);
  });
}
Status alterQueue(const std::string& qmgr, const std::string& queue,
                  const QueueAttributes& attributes) {
  return withStore([&](Store& s) { return s.alterQueue(qmgr, queue, attributes); });
}
Status deleteQueue(const std::string& qmgr, const std::string& queue, bool purge) {
  return withStore([&](Store& s) { return s.deleteQueue(qmgr, queue, purge); });
}
Result<int64_t> clearQueue(const std::string& qmgr, const std::string& queue) {
  return withStore([&](Store& s) { return s.clearQueue(qmgr, queue); });
}
Result<std::vector<QueueInfo>> listQueues(const std::string& qmgr) {
  return withStore([&](Store& s) { return s.listQueues(qmgr); });
}
Result<QueueInfo> describeQueue(const std::string& qmgr, const std::string& queue) {
  return withStore([&](Store& s) { return s.describeQueue(qmgr, queue); });
}

}  // namespace mqi
