// Events to an MQTT broker: each face or object event, line crossing and
// area entry or exit becomes one JSON message, published with QoS 1 by a
// network thread of the sink's own. Messages wait in a bounded queue until
// the broker acknowledges them; when the broker is away the thread
// reconnects with a growing pause and the queue keeps the newest messages,
// counting the ones it lets go. A lost connection's unacknowledged messages
// are published again, in order, on the next one (QoS 1: a subscriber may
// see one of them twice, never miss it).
#include <mosquitto.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "sinks.h"

namespace camera_sim {

namespace {

using nlohmann::json;
using clock_type = std::chrono::steady_clock;

const char *const kScheme = "mqtt://";

bool all_digits(const std::string &s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

broker_target parse_broker_url(const std::string &url) {
  // Messages show the URL with any user name and password masked.
  std::string shown = url;
  const size_t at = url.find('@'), start = url.find("://");
  if (at != std::string::npos && start != std::string::npos && start < at && url.find('/', start + 3) > at)
    shown = url.substr(0, start + 3) + "***" + url.substr(at);
  const auto bad = [&](const std::string &why) {
    return std::invalid_argument("--mqtt '" + shown + "': " + why +
                                 " (expected mqtt://HOST[:PORT][/TOPIC], e.g. mqtt://127.0.0.1:1883/camera/events)");
  };
  std::string scheme = url.substr(0, std::min(url.size(), std::strlen(kScheme)));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != kScheme) {
    if (url.compare(0, 8, "mqtts://") == 0) throw bad("TLS (mqtts://) is not supported");
    throw bad("not an mqtt:// URL");
  }
  const std::string rest = url.substr(std::strlen(kScheme));
  const size_t slash = rest.find('/');
  const std::string authority = rest.substr(0, slash);
  broker_target t;
  t.topic = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
  if (authority.find('@') != std::string::npos)
    throw bad("no user name or password in the URL: set ZELK_MQTT_USER and ZELK_MQTT_PASSWORD instead");
  std::string port;
  if (!authority.empty() && authority[0] == '[') {  // [IPv6 address]
    const size_t close = authority.find(']');
    if (close == std::string::npos) throw bad("unclosed '[' in the host");
    t.host = authority.substr(1, close - 1);
    const std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') throw bad("text after the host's ']'");
      port = after.substr(1);
      if (port.empty()) throw bad("empty port");
    }
  } else {
    const size_t colon = authority.find(':');
    t.host = authority.substr(0, colon);
    if (colon != std::string::npos) {
      port = authority.substr(colon + 1);
      if (port.empty()) throw bad("empty port");
    }
  }
  if (t.host.empty()) throw bad("no host");
  if (!port.empty()) {
    if (!all_digits(port) || port.size() > 5 || std::stoi(port) < 1 || std::stoi(port) > 65535)
      throw bad("port '" + port + "' is not a number 1 to 65535");
    t.port = std::stoi(port);
  }
  if (t.topic.find_first_of("?") != std::string::npos) throw bad("a URL query does not apply");
  if (t.topic.empty()) t.topic = kDefaultBrokerTopic;
  if (t.topic.find_first_of("+#") != std::string::npos) throw bad("the topic may not hold the wildcards + or #");
  if (t.topic.find('\0') != std::string::npos || t.topic.size() > 65535 ||
      mosquitto_validate_utf8(t.topic.data(), static_cast<int>(t.topic.size())) != MOSQ_ERR_SUCCESS)
    throw bad("the topic is not valid UTF-8 text of at most 65535 bytes");
  return t;
}

std::vector<nlohmann::json> broker_messages(const nlohmann::json &record) {
  std::vector<json> out;
  const auto stamp = [&](json m) {
    m["frame"] = record.at("frame");
    if (record.contains("t") && !record["t"].is_null()) m["t"] = record["t"];
    return m;
  };
  if (record.contains("events"))
    for (auto &e : record["events"]) out.push_back(stamp(e));
  if (record.contains("analytics")) {
    const json &a = record["analytics"];
    static const struct { const char *list, *kind; } kinds[] = {
        {"crossings", "crossing"}, {"entries", "entry"}, {"exits", "exit"}};
    for (auto &k : kinds)
      if (a.contains(k.list))
        for (auto &e : a[k.list]) {
          json m = e;
          m["kind"] = k.kind;
          out.push_back(stamp(std::move(m)));
        }
  }
  return out;
}

namespace {

// Back-off between connection attempts: doubled after each failure.
const double kFirstPause = 0.25, kLongestPause = 8;
// Messages handed to the library and not yet acknowledged, at most.
const size_t kWindow = 32;
// A connection that has not been accepted by then is given up and tried again.
const double kConnackWait = 10;
const int kKeepAlive = 15;

std::chrono::nanoseconds seconds(double s) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
}

class broker_out : public sink {
 public:
  broker_out(const broker_target &t, const broker_options &o, FILE *err) : t_(t), o_(o), err_(err) {
    mosquitto_lib_init();
    if (const char *u = std::getenv("ZELK_MQTT_USER")) user_ = u;
    if (const char *p = std::getenv("ZELK_MQTT_PASSWORD")) password_ = p, has_password_ = true;
    thread_ = std::thread([this] { work(); });
  }
  ~broker_out() override {
    {
      std::lock_guard<std::mutex> lk(m_);
      quit_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    mosquitto_lib_cleanup();
  }

  void on_frame(const frame_view &f) override {
    std::vector<json> msgs = broker_messages(*f.record);
    if (msgs.empty()) return;
    {
      std::lock_guard<std::mutex> lk(m_);
      for (auto &m : msgs) {
        if (queue_.size() >= o_.queue) {
          // Full: the oldest message not yet handed to the broker goes, or
          // this one when every queued message is under way.
          ++dropped_;
          if (sent_ == queue_.size()) continue;
          queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(sent_));
        }
        queue_.push_back(entry{m.dump(-1, ' ', false, json::error_handler_t::replace), 0});
      }
    }
    cv_.notify_all();
  }

  void settle(nlohmann::json &summary) override {
    size_t left;
    {
      std::unique_lock<std::mutex> lk(m_);
      left = queue_.size();
      if (left > 0 && !up_)
        say("waiting up to %g s for %zu message%s to reach the broker", o_.wait, left, left == 1 ? "" : "s");
      finishing_ = true;
      deadline_ = clock_type::now() + seconds(o_.wait);
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    left = queue_.size();
    dropped_ += left;
    if (left > 0)
      say("%zu message%s not confirmed by the broker at %s:%d (counted as dropped)", left, left == 1 ? "" : "s",
          t_.host.c_str(), t_.port);
    queue_.clear();
    summary["mqtt"] = json{{"published", published_}, {"dropped", dropped_}};
  }

 private:
  struct entry {
    std::string payload;
    int mid;  // the library's message id while under way
  };

  template <typename... A>
  void say(const char *fmt, A... a) {
    std::string line = "camera_sim: mqtt: ";
    char buf[512];
    std::snprintf(buf, sizeof buf, fmt, a...);
    line += buf;
    std::fprintf(err_, "%s%s\n", isatty(fileno(err_)) ? "\n" : "", line.c_str());
  }

  // The network thread: connects, hands queued messages on, runs the
  // library's loop and takes its acknowledgements, until told to quit or,
  // finishing, until the queue is empty or the time is up.
  void work() {
    // SIGINT and SIGTERM are the frame loop's: they reach the main thread.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock<std::mutex> lk(m_);
    clock_type::time_point next_try = clock_type::now(), connack_by{};
    double pause = kFirstPause;
    while (!quit_) {
      if (finishing_ && (queue_.empty() || clock_type::now() >= deadline_)) break;
      if (!mosq_) {
        const auto until = finishing_ ? std::min(next_try, deadline_) : next_try;
        if (clock_type::now() < until) {
          cv_.wait_until(lk, until);
          continue;
        }
        if (clock_type::now() < next_try) continue;  // the deadline came first
        lk.unlock();
        std::string why;
        const bool ok = open(why);
        lk.lock();
        if (!ok) {
          lost(why, next_try, pause);
          continue;
        }
        connack_by = clock_type::now() + seconds(kConnackWait);
      }
      if (accepted_) {
        while (sent_ < queue_.size() && sent_ < kWindow) {
          entry &e = queue_[sent_];
          const int rc = mosquitto_publish(mosq_, &e.mid, t_.topic.c_str(), static_cast<int>(e.payload.size()),
                                           e.payload.data(), 1, false);
          if (rc != MOSQ_ERR_SUCCESS) {
            refused_ = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
            break;
          }
          ++sent_;
        }
      } else if (clock_type::now() > connack_by && refused_.empty()) {
        refused_ = "no answer to the connection request";
      }
      if (refused_.empty()) {
        lk.unlock();
        const int rc = mosquitto_loop(mosq_, 20, 1);
        const int loop_errno = errno;
        lk.lock();
        if (rc != MOSQ_ERR_SUCCESS && refused_.empty())
          refused_ = rc == MOSQ_ERR_ERRNO ? std::strerror(loop_errno) : mosquitto_strerror(rc);
      }
      take_acks();
      up_ = accepted_;
      if (accepted_ && was_down_) {
        if (reported_down_) say("connected to the broker at %s:%d", t_.host.c_str(), t_.port);
        was_down_ = reported_down_ = false;
        pause = kFirstPause;
      }
      if (!refused_.empty()) {
        const std::string why = refused_;
        close();
        lost(why, next_try, pause);
      }
    }
    if (mosq_) {
      if (accepted_) {
        mosquitto_disconnect(mosq_);
        mosquitto_loop(mosq_, 20, 1);
      }
      close();
    }
  }

  // Records a failed or lost connection and when to try again.
  void lost(const std::string &why, clock_type::time_point &next_try, double &pause) {
    up_ = false;
    if (!reported_down_) {
      say("%s the broker at %s:%d: %s; reconnecting (messages wait in a queue of %zu)",
          was_down_ ? "cannot reach" : "lost", t_.host.c_str(), t_.port, why.c_str(), o_.queue);
      reported_down_ = true;
    }
    was_down_ = true;
    next_try = clock_type::now() + seconds(pause);
    pause = std::min(pause * 2, kLongestPause);
  }

  // A new client and connection (the caller does not hold the lock).
  bool open(std::string &why) {
    mosq_ = mosquitto_new(nullptr, true, this);
    if (!mosq_) {
      why = std::strerror(errno);
      return false;
    }
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(mosq_, [](mosquitto *, void *self, int rc) {
      static_cast<broker_out *>(self)->on_connack(rc);
    });
    mosquitto_publish_callback_set(mosq_, [](mosquitto *, void *self, int mid) {
      static_cast<broker_out *>(self)->acked_.push_back(mid);
    });
    mosquitto_disconnect_callback_set(mosq_, [](mosquitto *, void *self, int rc) {
      auto *me = static_cast<broker_out *>(self);
      if (me->refused_.empty()) me->refused_ = rc == 0 ? "disconnected" : "connection lost";
    });
    const char *password = has_password_ ? password_.c_str() : nullptr;
    if (!user_.empty() && mosquitto_username_pw_set(mosq_, user_.c_str(), password) != MOSQ_ERR_SUCCESS) {
      why = "user name or password refused by the MQTT library";
      drop_client();
      return false;
    }
    errno = 0;
    const int rc = mosquitto_connect_async(mosq_, t_.host.c_str(), t_.port, kKeepAlive);
    if (rc != MOSQ_ERR_SUCCESS) {
      why = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
      if (rc == MOSQ_ERR_EAI) why = "host '" + t_.host + "' not found";
      drop_client();
      return false;
    }
    return true;
  }

  // Called inside the library's loop on the network thread, which then
  // holds no lock; the fields it sets are the network thread's own.
  void on_connack(int rc) {
    if (rc == 0) {
      accepted_ = true;
    } else {
      // "Connection Refused: not authorised." → "connection refused (not authorised)"
      std::string why = mosquitto_connack_string(rc);
      const std::string prefix = "Connection Refused: ";
      if (why.compare(0, prefix.size(), prefix) == 0) why.erase(0, prefix.size());
      if (!why.empty() && why.back() == '.') why.pop_back();
      refused_ = "connection refused (" + why + ")";
    }
  }

  // Acknowledged messages leave the queue (the lock is held).
  void take_acks() {
    for (int mid : acked_) {
      for (size_t i = 0; i < sent_; ++i)
        if (queue_[i].mid == mid) {
          queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(i));
          --sent_;
          ++published_;
          break;
        }
    }
    acked_.clear();
  }

  // Drops the connection (the lock is held): its unacknowledged messages go
  // out again, first, on the next one.
  void close() {
    drop_client();
    sent_ = 0;
    for (auto &e : queue_) e.mid = 0;
  }
  // The client and what its callbacks left, the network thread's own.
  void drop_client() {
    if (mosq_) mosquitto_destroy(mosq_);
    mosq_ = nullptr;
    accepted_ = false;
    refused_.clear();
    acked_.clear();
  }

  broker_target t_;
  broker_options o_;
  FILE *err_;
  std::string user_, password_;
  bool has_password_ = false;

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<entry> queue_;  // the first sent_ are under way
  size_t sent_ = 0;
  size_t published_ = 0, dropped_ = 0;
  bool quit_ = false, finishing_ = false;
  bool up_ = false;  // connected and accepted, as the network thread last saw
  clock_type::time_point deadline_{};
  std::thread thread_;

  // The network thread's own.
  mosquitto *mosq_ = nullptr;
  bool accepted_ = false, was_down_ = true, reported_down_ = false;
  std::string refused_;
  std::vector<int> acked_;
};

}  // namespace

std::unique_ptr<sink> broker_sink(const broker_target &t, const broker_options &o, FILE *err) {
  return std::make_unique<broker_out>(t, o, err);
}

}  // namespace camera_sim
