#include "transport/rate_cc.h"

#include <algorithm>
#include <cstdlib>

#include "transport/seq_numbers.h"

namespace zc::transport {

namespace {
// Above this a reported rate is noise (a loopback burst measured in nanoseconds).
constexpr double kMaxRate = 10'000'000.0;
// The receiver's light ACK comes every this many packets.
constexpr double kLightAckPackets = 64.0;
}  // namespace

void CRateCC::init() {
  set_ack_period(m_syn_interval);
  m_mode = Mode::kStartup;
  m_bw = 0;
  m_bw_samples.fill(0);
  m_bw_next = 0;
  m_ceiling = 0;
  m_full_bw = 0;
  m_full_bw_reports = 0;
  m_min_rtt = 0;
  m_min_rtt_time = 0;
  m_last_rtt = 0;
  m_grow_ack = send_seq();
  m_round_end = m_grow_ack;
  m_round_start = 0;
  m_rounds = 0;
  m_restarted = false;
  m_rtt_moved = false;
  m_rtt_history.fill(0);
  m_rtt_next = 0;
  m_have_report = false;
  m_lost_since_report = 0;
  m_highest_lost = -1;
  m_sent_at_report = send_seq();
  clear_loss_window();
  m_loss_next = 0;
  m_last_cut_time = 0;
  m_phase = 0;
  m_phase_start = 0;
  m_marks.fill(SendMark{});
  m_mark_next = 0;
  m_window = kInitialWindow;
  m_period = 1.0;
}

void CRateCC::grow(int32_t ack) {
  const int32_t acked = seq_offset(m_grow_ack, ack);
  if (acked <= 0) return;
  m_grow_ack = ack;
  if (m_mode != Mode::kStartup) return;
  // Doubling per round trip: every acknowledged packet opens room for two.
  m_window += acked;
  if (m_max_window > 0 && m_window > m_max_window) m_window = m_max_window;
}

void CRateCC::mark_sent(uint64_t now) {
  const int32_t seq = send_seq();
  const SendMark& last = m_marks[size_t((m_mark_next + kSendMarks - 1) % kSendMarks)];
  if (last.seq == seq) return;
  m_marks[size_t(m_mark_next)] = {now, seq};
  m_mark_next = (m_mark_next + 1) % kSendMarks;
}

uint64_t CRateCC::sent_by(int32_t seq, uint64_t now) const {
  uint64_t found = now;
  // Newest to oldest: the oldest mark at or past `seq`.
  for (int i = 1; i <= kSendMarks; ++i) {
    const SendMark& m = m_marks[size_t((m_mark_next + kSendMarks - i) % kSendMarks)];
    if (m.seq < 0) break;
    if (seq_compare(m.seq, seq) < 0) return found;
    found = m.time;
  }
  return 0;
}

void CRateCC::on_light_ack(int32_t ack) {
  grow(ack);
  if (m_mode == Mode::kStartup) set_rates();
}

void CRateCC::take_sample(double rate, bool app_limited) {
  if (rate <= 0) return;
  // What an application that left the window unused sent says nothing about
  // the path, unless it is more than the estimate.
  if (app_limited && rate <= m_bw) return;
  rate = std::min(rate, kMaxRate);
  m_bw_samples[static_cast<size_t>(m_bw_next)] = rate;
  m_bw_next = (m_bw_next + 1) % kBandwidthFilterLength;
  m_bw = *std::max_element(m_bw_samples.begin(), m_bw_samples.end());
  if (m_ceiling > 0 && m_bw > m_ceiling) m_bw = m_ceiling;
}

bool CRateCC::persistent_loss() const {
  return m_loss_sum >= kMinPersistentLosses &&
         double(m_loss_sum) >= kPersistentLossShare * double(m_sent_sum);
}

void CRateCC::clear_loss_window() {
  m_loss_lost.fill(0);
  m_loss_sent.fill(0);
  m_loss_sum = 0;
  m_sent_sum = 0;
}

bool CRateCC::on_congestion(uint64_t now) {
  // While starting the estimate is still far below the path's (the first
  // round trips cover the handshake and the first window's burst): a cut from
  // it, and the slow probing that follows, would cost seconds. Startup ends
  // on its own measure, when the deliveries stop growing.
  if (m_mode == Mode::kStartup) return false;
  // At most one cut per round trip (and per two reports, which is what a cut
  // needs before its effect can show).
  const uint64_t spacing =
      std::max<uint64_t>(uint64_t(round_trip()), 2u * uint64_t(m_syn_interval));
  if (m_last_cut_time != 0 && now - m_last_cut_time < spacing) return false;
  m_last_cut_time = now;
  m_bw *= kCongestionCut;
  // Neither the filter's maximum nor the next sample (the queue still drains
  // at the old rate) may undo the cut at once.
  for (double& s : m_bw_samples) s = std::min(s, m_bw);
  m_ceiling = m_bw;
  return true;
}

void CRateCC::restart(uint64_t now) {
  m_mode = Mode::kStartup;
  m_full_bw = m_bw;
  m_full_bw_reports = 0;
  m_rounds = kFullBandwidthRounds;  // measured already: loss may end it at once
  m_restarted = true;
  m_round_end = send_seq();
  m_round_start = now;
  // From what the estimate carries over a round trip, not the probing
  // window: that one holds seconds of repair slack, and the start paces at
  // the window's rate (a burst of thousands of packets that a shallow queue
  // drops whole, tail included).
  m_window = std::max(m_bw * double(round_trip()) / 1e6, kInitialWindow);
}

void CRateCC::enter_probe(uint64_t now) {
  m_mode = Mode::kProbe;
  m_phase = 2;  // start cruising: the drain just emptied the queue
  m_phase_start = now;
  m_probe_start_bw = 0;
}

void CRateCC::on_ack_report(const AckReport& r) {
  const uint64_t now = r.now_us;
  if (r.rtt_us > 0) {
    // The word is the receiver's running average, which starts from a
    // default and closes 1/8 of the gap per sample: while it still moves by
    // more than 1/16 per report it has not found the path's round trip yet,
    // and a minimum taken of it would keep the default.
    if (m_last_rtt > 0 && r.rtt_us != m_last_rtt) m_rtt_moved = true;
    // (An unchanged word carries no new sample: it settles nothing.)
    const int32_t step = std::abs(r.rtt_us - m_last_rtt);
    const bool settled = m_rtt_moved && step > 0 && step <= m_last_rtt / 16;
    m_last_rtt = r.rtt_us;
    if (settled &&
        (m_min_rtt == 0 || r.rtt_us <= m_min_rtt || now - m_min_rtt_time > kMinRttWindowUs)) {
      m_min_rtt = r.rtt_us;
      m_min_rtt_time = now;
    }
  }

  // The sample is what the ACK moved by over the time it took, or over the
  // time those packets took to go out, whichever is longer: when a repaired
  // hole releases a burst of ACKed packets at once, they went out over many
  // reports (taken over the ACK's span alone, each such sample raised the
  // estimate by the start's gain, and the start by it again per report).
  // The receiver's own arrival rate, where it reports one, bounds it from
  // above too (some receivers measure arrivals inside a burst: too high alone).
  const int32_t sent = m_have_report ? std::max(0, seq_offset(m_sent_at_report, send_seq())) : 0;
  mark_sent(now);
  // Taken over at least kMinSampleUs: two reports can arrive back to back,
  // and a few packets over a few microseconds say nothing of a rate.
  if (!m_have_report) {
    m_sample_time = now;
    m_sample_ack = r.ack;
  } else if (now - m_sample_time >= kMinSampleUs) {
    const int32_t got = std::max(0, seq_offset(m_sample_ack, r.ack));
    if (got > 0) {
      // Packets that went out before the oldest of a full ring of marks (a
      // stall of seconds) took an unknown time: no sample (the ACK's span
      // alone made one of three times the link, which the start then paced
      // at). Before the first mark there was only the start's first window.
      const uint64_t first = sent_by(m_sample_ack, now), last = sent_by(seq_prev(r.ack), now);
      const bool marks_full = m_marks[size_t(m_mark_next)].seq >= 0;
      const uint64_t span =
          std::max(now - m_sample_time, first != 0 && last > first ? last - first : 0);
      double sample = first == 0 && marks_full ? 0 : double(got) * 1e6 / double(span);
      if (r.arrival_rate > 0) sample = std::min(sample, double(r.arrival_rate));
      // While the ACK point stands at a reported hole the ACK tells how fast
      // repairs come, not the path: such a sample may raise the estimate only.
      const bool repairing = m_highest_lost >= 0 && seq_compare(r.ack, m_highest_lost) <= 0;
      take_sample(sample, r.app_limited || repairing);
    }
    m_sample_time = now;
    m_sample_ack = r.ack;
  }
  grow(r.ack);

  if (m_have_report) {
    // The share is taken of what was sent, not of what the ACK moved by: a
    // hole holds the ACK back for a round trip while the losses are counted.
    // Losses are reported in bursts (a NAK names a run, a repeat adds to it),
    // so their share is taken over the last few reports, not one.
    const size_t slot = static_cast<size_t>(m_loss_next);
    m_loss_sum += m_lost_since_report - m_loss_lost[slot];
    m_sent_sum += sent - m_loss_sent[slot];
    m_loss_lost[slot] = m_lost_since_report;
    m_loss_sent[slot] = sent;
    m_loss_next = (m_loss_next + 1) % kLossWindowReports;
    const bool persistent = persistent_loss();
    // A queue that fills shows as a round trip that climbs over the last few
    // reports; a queue that another flow keeps standing does not, and
    // backing off from it would only hand that flow the link.
    const int32_t queue_delay =
        std::max(int32_t(double(round_trip()) * kQueueDelayFraction), kQueueDelayFloorUs);
    const int32_t earlier = m_rtt_history[static_cast<size_t>(m_rtt_next)];
    const bool rising = m_min_rtt > 0 && earlier > 0 && m_last_rtt > earlier + queue_delay;
    m_rtt_history[static_cast<size_t>(m_rtt_next)] = m_last_rtt;
    m_rtt_next = (m_rtt_next + 1) % kRttTrendReports;
    if ((m_lost_since_report > 0 && rising) || persistent) {
      if (on_congestion(now)) clear_loss_window();
    } else if (m_ceiling > 0 && !rising) {
      m_ceiling *= kCeilingGrowth;
      if (m_ceiling >= m_full_bw * 2) m_ceiling = 0;
    }
  }
  m_sent_at_report = send_seq();
  m_lost_since_report = 0;
  m_have_report = true;

  switch (m_mode) {
    case Mode::kStartup:
      if (r.app_limited) break;  // growth cannot show while the application idles
      // Growth is judged once per round trip (the ACK passing what had been
      // sent when the round began): reports come every SYN interval, which on
      // a long path is a small part of a round.
      // A hole holds the ACK back while its repair travels, and at a few
      // percent loss there is always one: a round also ends after two round
      // trips of time (a start measured only by the ACK ran for ten seconds
      // on a 100 ms path, at its gain over the path's rate).
      if (seq_compare(r.ack, m_round_end) < 0 &&
          (m_min_rtt == 0 || now - m_round_start < 2 * uint64_t(m_min_rtt)))
        break;
      // A round shorter than a delivery sample cannot show growth: on
      // loopback a round trip is a fraction of a millisecond, and three rounds
      // passed between two samples, which ended the start at its first one.
      if (now - m_round_start < kMinSampleUs) break;
      m_round_end = send_seq();
      m_round_start = now;
      ++m_rounds;
      // Losses that persist past the first round trips (whose unpaced window
      // a shallow queue cuts short) say the start has passed the path's rate:
      // drain, then probe from what was delivered, without a cut.
      if (m_rounds > 2 && persistent_loss()) {
        m_mode = Mode::kDrain;
        clear_loss_window();
        break;
      }
      if (m_bw >= m_full_bw * kFullBandwidthGrowth) {
        m_full_bw = m_bw;
        m_full_bw_reports = 0;
      } else if (++m_full_bw_reports >= kFullBandwidthRounds) {
        m_mode = Mode::kDrain;
      }
      break;
    case Mode::kDrain:
      // One report at the inverse gain empties the queue startup built.
      enter_probe(now);
      break;
    case Mode::kProbe: {
      const uint64_t phase_len =
          std::max<uint64_t>(uint64_t(round_trip()), uint64_t(m_syn_interval));
      if (now - m_phase_start >= phase_len) {
        // A probe that found a quarter more room says the path has far more
        // than the estimate (the application just woke up, another flow
        // left): start again, which doubles per round trip, rather than
        // climbing a quarter per cycle.
        if (m_phase == 0 && m_probe_start_bw > 0 && !r.app_limited &&
            m_bw >= m_probe_start_bw * kFullBandwidthGrowth) {
          restart(now);
          break;
        }
        m_phase = (m_phase + 1) % kProbeGains.size();
        m_phase_start = now;
        if (m_phase == 0) m_probe_start_bw = m_bw;
      }
      break;
    }
  }
  set_rates();
}

void CRateCC::set_rates() {
  const double gain = m_mode == Mode::kStartup ? kStartupGain
                      : m_mode == Mode::kDrain ? 1.0 / kStartupGain
                                               : kProbeGains[m_phase];
  if (m_mode == Mode::kStartup) {
    // Paced at the gain over the estimate, which then grows by the gain per
    // round trip as far as the path delivers. Not from the window: that grows
    // by every packet a repaired hole releases at once, and a start paced
    // from it sent thousands of packets at several times the path's rate
    // (a userspace or radio link with a shallow queue drops most of such a
    // burst, tail included). Until the receiver's round trip has left its
    // default (100 ms, far above a LAN's), or before the first estimate,
    // only the window holds the start back.
    if (m_min_rtt == 0) {
      m_period = 1.0;
      return;
    }
    // The first start never paces below its first window per round trip,
    // which went out unpaced anyway: an estimate taken while the application
    // sent a message now and then (a tunnel's set-up) is far below the
    // path's, and a start paced at its gain over it grew by a packet a report
    // and ended there. A restart's estimate was measured at the path.
    const double floor = m_restarted ? 0 : kInitialWindow * 1e6 / double(m_min_rtt);
    const double rate =
        gain * (m_bw > 0 ? std::max(m_bw, floor) : m_window * 1e6 / double(m_min_rtt));
    m_period = 1e6 / rate;
    return;
  }
  if (m_bw <= 0) return;
  // Never slower than the smallest window per round trip: an estimate taken
  // when little got through must still leave room to measure more.
  double rate = gain * m_bw;
  if (round_trip() > 0) rate = std::max(rate, kMinWindow * 1e6 / double(round_trip()));
  m_period = 1e6 / rate;
  // In flight: the path's rate times its round trip plus the time the
  // receiver may hold an ACK back (a light ACK per 64 packets, a full one
  // per SYN interval).
  const double ack_delay_us = std::min(double(m_syn_interval), kLightAckPackets * 1e6 / m_bw);
  double window = kWindowGain * m_bw * (double(round_trip()) + ack_delay_us) / 1e6;
  // The window counts everything from the first hole on, and a receiver asks
  // again for a lost retransmission only after its NAK interval: room for
  // that long at the paced rate keeps a lost retransmission from stalling the
  // stream (pacing, not the window, holds the rate).
  window += m_bw * double(kRepairSlackUs) / 1e6;
  // ... but never so much that the receiver's buffer overflows behind a hole.
  if (m_max_window > 0) window = std::min(window, m_max_window / 2);
  window = std::max(window, kMinWindow);
  m_window = window;
}

void CRateCC::on_loss(const int32_t* list, int words) {
  if (list == nullptr || words <= 0) return;
  // The receiver repeats its loss list until the holes are filled: only
  // numbers beyond the highest one counted so far are new losses.
  int64_t lost = 0;
  for (int i = 0; i < words; ++i) {
    int32_t lo = list[i] & kMaxSeqNo;
    const int32_t hi = list[i] < 0 && i + 1 < words ? list[++i] & kMaxSeqNo : lo;
    if (m_highest_lost >= 0) {
      if (seq_compare(hi, m_highest_lost) <= 0) continue;
      if (seq_compare(lo, m_highest_lost) <= 0) lo = seq_next(m_highest_lost);
    }
    lost += std::max(1, seq_count(lo, hi));
    m_highest_lost = hi;
  }
  m_lost_since_report = std::min<int64_t>(m_lost_since_report + lost, int64_t(1) << 40);
}

void CRateCC::on_timeout() {
  // A timeout says the path answered late, not how fast it is: on a long
  // path the first one fires before the first ACK can come back. The
  // estimate follows the deliveries that come next.
}

}  // namespace zc::transport
