// Queue models of a level-2 venue: where our order stands in a queue the data
// shows only as a level's total size.
//
// Each resting order keeps an estimate of the size queued ahead of it. It starts
// as the level's size when the order joins (it goes to the back). A trade at the
// price takes from the front: the estimate falls by the trade's size. A change of
// the level's size then says the rest:
//
// - an increase, or a decrease the trades since the last change explain, moves
//   nobody ahead of us: the estimate only stays within the level;
// - a decrease d the trades do not explain (cancels) comes partly from ahead of us
//   and partly from behind. With `front` ahead and `back` behind (the level before
//   the change less `front`), a model gives the probability p that a cancel is
//   behind us, and the estimate becomes
//       front - (1 - p) d + min(back - p d, 0)
//   (what cannot come from behind comes from ahead), never above the new level
//   and never below 0.
//
// The models (p as a function of front f and back b; x = f / (f + b), the share of
// the queue ahead of us):
//   risk_averse        no cancel is ahead of us: the estimate falls only by trades
//   power(n)           p = b^n / (b^n + f^n)
//   power2(n)          p = b^n / (b + f)^n
//   power3(n)          p = 1 - x^n
//   log                p = ln(1 + b) / (ln(1 + b) + ln(1 + f))
//   log2               p = ln(1 + b) / ln(1 + b + f)
//   cancel_curve(k)    the share ahead is x^(1/(1+k)) for k < 0, x for k = 0,
//                      1 - (1 - x)^(1/(1-k)) for k > 0; p is 1 less that share
// The probabilistic forms are those of hftbacktest's ProbQueueModel with its
// PowerProbQueueFunc, PowerProbQueueFunc2, PowerProbQueueFunc3, LogProbQueueFunc
// and LogProbQueueFunc2; the cancel curve is Databento's, its bias k from -1
// (cancels all behind us) to 1 (all ahead). power3(n) is cancel_curve(1/n - 1)
// for n >= 1.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace mbo::sim {

enum class QueueModelKind : std::uint8_t {
    kRiskAverse = 0,
    kPower = 1,
    kPower2 = 2,
    kPower3 = 3,
    kLog = 4,
    kLog2 = 5,
    kCancelCurve = 6,
};

struct QueueModel {
    QueueModelKind kind = QueueModelKind::kRiskAverse;
    double param = 1.0;  // n of the power forms, k of the cancel curve

    // The probability that a cancel at the level is behind us.
    double behind(double front, double back) const noexcept {
        front = std::max(front, 0.0);
        back = std::max(back, 0.0);
        if (front + back <= 0) return 1.0;
        const double x = front / (front + back);
        switch (kind) {
            case QueueModelKind::kRiskAverse:
                return 1.0;
            case QueueModelKind::kPower:  // b^n / (b^n + f^n), as 1 / (1 + (f/b)^n) so large sizes do not overflow
                return back <= 0 ? 0.0 : 1.0 / (1.0 + std::pow(front / back, param));
            case QueueModelKind::kPower2:
                return std::pow(back / (front + back), param);
            case QueueModelKind::kPower3:
                return 1.0 - std::pow(x, param);
            case QueueModelKind::kLog: {
                const double b = std::log1p(back), f = std::log1p(front);
                return b + f > 0 ? b / (b + f) : 1.0;
            }
            case QueueModelKind::kLog2:
                return std::log1p(back) / std::log1p(back + front);
            case QueueModelKind::kCancelCurve: {
                const double k = param;
                const double ahead = k < 0 ? std::pow(x, 1.0 / (1.0 + k))
                                     : k > 0 ? 1.0 - std::pow(1.0 - x, 1.0 / (1.0 - k))
                                             : x;
                return 1.0 - ahead;
            }
        }
        return 1.0;
    }

    // The estimate ahead of us after the level went from `before` to `now`, with
    // `traded` executed at the price since its last change (the estimate already
    // fell by it).
    double after_change(double ahead, double before, double now, double traded) const noexcept {
        const double cancelled = before - now - traded;
        if (kind == QueueModelKind::kRiskAverse || cancelled <= 0) return std::clamp(ahead, 0.0, std::max(now, 0.0));
        const double front = std::max(ahead, 0.0);
        const double back = std::max(before - traded - front, 0.0);
        const double p = std::clamp(behind(front, back), 0.0, 1.0);
        const double estimate = front - (1.0 - p) * cancelled + std::min(back - p * cancelled, 0.0);
        return std::clamp(estimate, 0.0, std::max(now, 0.0));
    }
};

}  // namespace mbo::sim
