/* The C interface between the backtest and a compiled strategy.
 *
 * The backtest calls a strategy callback as `int64_t callback(StrategyView* view,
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

#define MBO_STRATEGY_ABI_VERSION 2

/* What a strategy listens to (its `listen`), and in on_book what changed since the
 * strategy last heard of the book. */
#define MBO_LISTEN_TOUCH_PRICE 1u /* the best bid or ask price */
#define MBO_LISTEN_TOUCH_SIZE 2u  /* the best prices or the sizes there */
#define MBO_LISTEN_DEPTH 4u       /* the prices or sizes of the best view_levels levels of a side */
#define MBO_LISTEN_EVERY_EVENT 8u /* every end of an event, changed or not */
#define MBO_LISTEN_QUEUE 16u      /* the queue of a resting order of ours (on_queue) */

/* What a helper refuses an argument of the wrong type as (refuse_argument's `what`);
 * MBO_ARGUMENT_BOOL added: the value was a bool. */
#define MBO_ARGUMENT_SIDE 0
#define MBO_ARGUMENT_PRICE 1
#define MBO_ARGUMENT_SIZE 2
#define MBO_ARGUMENT_TIF 3
#define MBO_ARGUMENT_ORDER_ID 4
#define MBO_ARGUMENT_TIMER_AT 5
#define MBO_ARGUMENT_TIMER_TAG 6
#define MBO_ARGUMENT_TIMER_EVERY 7
#define MBO_ARGUMENT_TIMER_ID 8
#define MBO_ARGUMENT_LEVELS 9
#define MBO_ARGUMENT_BOOL 256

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
    int64_t level_size;   /* the recorded size of its level */
    int64_t taken_ahead;  /* recorded size that left the queue ahead of it since the strategy's last call */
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
    int64_t timer_id;    /* in on_timer: the timer's id and tag */
    int64_t timer_tag;
    uint32_t changed;    /* in on_book: MBO_LISTEN_* bits of what changed since the last on_book */
    uint32_t reserved2;
    /* Buffers the queries below fill; read them after the call. */
    MboLevel* levels;
    MboOwnOrder* orders;
    void* driver;
    /* Actions: the new order's id, or -1 when refused. Whole numbers come as
     * int64, so a value out of its range is refused, never cut. */
    int64_t (*place)(void* driver, int64_t side, int64_t price_ticks, int64_t size, int64_t tif);
    int64_t (*market)(void* driver, int64_t side, int64_t size);
    /* 0, or -1 when refused. */
    int32_t (*cancel)(void* driver, int64_t order_id);
    int32_t (*modify)(void* driver, int64_t order_id, int64_t price_ticks, int64_t size);
    /* The timer's id (from 1), or -1 when refused; every_ns > 0 repeats it. */
    int64_t (*set_timer)(void* driver, int64_t at_ns, int64_t tag, int64_t every_ns);
    /* 1 when it was still due and now never fires, 0 when it had fired or was cancelled, -1 for an unknown id. */
    int32_t (*cancel_timer)(void* driver, int64_t timer_id);
    /* Refuses an argument of the wrong type (MBO_ARGUMENT_*) with its value; returns -1. */
    int32_t (*refuse_argument)(void* driver, int32_t what, double value);
    /* The order's state as the strategy knows it (0 pending ... 4 rejected), -1 for an unknown id. */
    int32_t (*order_state)(void* driver, int64_t order_id);
    /* Up to `count` levels of `side` into `levels`, best first; returns how many. */
    int32_t (*depth)(void* driver, int64_t side, int64_t count);
    /* Our resting orders into `orders`, by id; returns how many. */
    int32_t (*own_orders)(void* driver);
} StrategyView;

/* Returns 0, or a negative number to stop the run with an error. */
typedef int64_t (*MboCallback)(StrategyView* view, void* state);

#ifdef __cplusplus
}
#endif

#endif
