/* The C interface between the backtest and a compiled strategy.
 *
 * The backtest calls a strategy callback as `int32_t callback(StrategyView* view,
 * void* state)`: `view` is what the strategy sees at this call (time, book as it
 * sees it, what it has been told of its fills) and the functions it may call
 * (actions and queries, each taking `view->driver` first); `state` is the
 * strategy's own record, which Python owns for the whole run. A callback returns 0,
 * or a negative number to stop the run with an error. Functions return -1 (or a
 * negative count) for a refused call; the run then stops when the callback returns.
 *
 * Plain C: no pointers are baked into compiled code, only read from the view at
 * run time, so a compiled strategy can be cached on disk. Python checks every
 * field's offset against the values the module exports. Change a layout, and
 * raise MBO_STRATEGY_ABI_VERSION.
 */
#ifndef MBO_STRATEGY_ABI_H
#define MBO_STRATEGY_ABI_H

#include <stdint.h>

#define MBO_STRATEGY_ABI_VERSION 1

#ifdef __cplusplus
extern "C" {
#endif

/* One price level: price in ticks and the recorded size there. */
typedef struct MboLevel {
    int64_t price_ticks;
    int64_t size;
} MboLevel;

/* One resting order of ours, as the queries report it. */
typedef struct MboOwnOrder {
    int64_t order_id;
    int64_t price_ticks;
    int64_t size_ahead;   /* recorded size queued ahead of it */
    int64_t orders_ahead; /* recorded orders queued ahead of it */
    int32_t size;         /* remaining */
    uint8_t side;         /* 'B' or 'A' */
    uint8_t reserved[3];
} MboOwnOrder;

typedef struct StrategyView {
    int32_t abi_version; /* MBO_STRATEGY_ABI_VERSION */
    int32_t size;        /* sizeof(StrategyView) */
    int64_t now_ns;      /* the time of this call, on the events' receive clock */
    int64_t best_bid;    /* the book as the strategy sees it (after its feed delay); -1: empty */
    int64_t best_ask;
    int64_t best_bid_size;
    int64_t best_ask_size;
    int64_t position;    /* from the fills the strategy has been told of */
    int64_t cash_ticks;  /* sells minus buys, in ticks x units, of those fills */
    double fees;         /* currency, of those fills */
    double last_mid;     /* the last two-sided mid it saw, in ticks; NaN before one */
    double tick_size;
    double multiplier;
    double tick_value;   /* currency of one tick for one unit: tick_size x multiplier */
    int64_t price_step;  /* ticks between the prices recorded orders were placed at */
    /* The fill being told (in on_fill). */
    int64_t fill_order_id;
    int64_t fill_ts_ns;
    int64_t fill_price_ticks;
    double fill_fee;
    int32_t fill_size;
    uint8_t fill_side;
    uint8_t fill_maker;
    uint8_t reserved[2];
    /* Buffers the queries below fill; read them after the call. */
    MboLevel* levels;
    MboOwnOrder* orders;
    void* driver;
    /* Actions: the new order's id, or -1 when refused. */
    int64_t (*place)(void* driver, int32_t side, int64_t price_ticks, int32_t size, int32_t tif);
    int64_t (*market)(void* driver, int32_t side, int32_t size);
    /* 0, or -1 when refused. */
    int32_t (*cancel)(void* driver, int64_t order_id);
    int32_t (*modify)(void* driver, int64_t order_id, int64_t price_ticks, int32_t size);
    int32_t (*set_timer)(void* driver, int64_t at_ns);
    /* The order's state as the strategy knows it (0 pending ... 4 rejected), -1 for an unknown id. */
    int32_t (*order_state)(void* driver, int64_t order_id);
    /* Up to `count` levels of `side` into `levels`, best first; returns how many. */
    int32_t (*depth)(void* driver, int32_t side, int32_t count);
    /* Our resting orders into `orders`, by id; returns how many. */
    int32_t (*own_orders)(void* driver);
} StrategyView;

typedef int32_t (*MboCallback)(StrategyView* view, void* state);

#ifdef __cplusplus
}
#endif

#endif
