#include "model.h"

#include <algorithm>
#include <climits>

namespace {

constexpr size_t NEVER = SIZE_MAX;

Disk g_initial;
std::vector<size_t> g_durable_at;  // the barrier that makes each operation durable
Disk g_base;                       // the first g_base_ops operations, all durable
size_t g_base_ops = 0;

bool holds_bytes(FileId f) { return f == FileId::FLASH || f == FileId::JOURNAL; }

bool changes_disk(const Op& op) {
    if (op.kind == OpKind::CREATE)
        return holds_bytes(op.target);
    return (op.kind == OpKind::WRITE || op.kind == OpKind::RESIZE) && holds_bytes(op.file);
}

size_t sectors_of(const Op& op) {
    if (op.kind != OpKind::WRITE || op.data.empty())
        return 1;
    int64_t first = op.offset / SECTOR;
    int64_t last = (op.offset + static_cast<int64_t>(op.data.size()) - 1) / SECTOR;
    return static_cast<size_t>(last - first + 1);
}

Variant whole(const Op& op) {
    size_t n = std::min<size_t>(sectors_of(op), 64);
    return n == 64 ? ~Variant{0} : (Variant{1} << n) - 1;
}

std::vector<Variant> variants_of(const Op& op) {
    size_t n = std::min<size_t>(sectors_of(op), 64);
    std::vector<Variant> out;
    if (n <= 3) {
        for (Variant v = 0; v < (Variant{1} << n); ++v)
            out.push_back(v);
        return out;
    }
    Variant all = whole(op);
    out = {0, all};
    for (size_t b : {size_t{1}, n / 2, n - 1}) {
        Variant prefix = (Variant{1} << b) - 1;
        out.push_back(prefix);
        out.push_back(all & ~prefix);
    }
    return out;
}

void apply(Disk& disk, const Op& op, Variant v) {
    if (v == 0 || !changes_disk(op))
        return;
    if (op.kind == OpKind::CREATE) {
        disk.exists[static_cast<size_t>(op.target)] = true;
        return;
    }
    Bytes& bytes = disk.content[static_cast<size_t>(op.file)];
    if (op.kind == OpKind::RESIZE) {
        bytes.resize(static_cast<size_t>(op.size), 0);
        return;
    }
    int64_t first_sector = op.offset / SECTOR;
    for (size_t i = 0; i < op.data.size(); ++i) {
        int64_t at = op.offset + static_cast<int64_t>(i);
        size_t sector = std::min<size_t>(static_cast<size_t>(at / SECTOR - first_sector), 63);
        if ((v >> sector & 1) == 0)
            continue;
        if (bytes.size() <= static_cast<size_t>(at))
            bytes.resize(static_cast<size_t>(at) + 1, 0);
        bytes[static_cast<size_t>(at)] = op.data[i];
    }
}

bool durable(size_t k, size_t p) { return g_durable_at[k] != NEVER && g_durable_at[k] < p; }

}  // namespace

void model_start(const Disk& initial) {
    const std::vector<Op>& log = g_rec.log;
    g_initial = initial;
    g_durable_at.assign(log.size(), NEVER);
    // From the end: the next barrier on each file, and whether it held.
    std::array<size_t, 4> next{NEVER, NEVER, NEVER, NEVER};
    std::array<bool, 4> held{};
    for (size_t k = log.size(); k-- > 0;) {
        const Op& op = log[k];
        size_t f = static_cast<size_t>(op.file);
        if (op.kind == OpKind::SYNC || op.kind == OpKind::SYNC_FAILED) {
            next[f] = k;
            held[f] = op.kind == OpKind::SYNC;
        } else if (next[f] != NEVER && held[f]) {
            g_durable_at[k] = next[f];
        }
    }
    g_base = initial;
    g_base_ops = 0;
}

size_t model_states(size_t p, const Bounds& bounds, std::mt19937_64& random,
                    const std::function<void(const Disk&)>& check) {
    const std::vector<Op>& log = g_rec.log;
    std::vector<size_t> pending;
    for (size_t k = 0; k < p; ++k)
        if (changes_disk(log[k]) && !durable(k, p))
            pending.push_back(k);
    // Everything before the first pending operation is on the disk.
    size_t first = pending.empty() ? p : pending.front();
    if (first < g_base_ops) {
        g_base = g_initial;
        g_base_ops = 0;
    }
    for (; g_base_ops < first; ++g_base_ops)
        apply(g_base, log[g_base_ops], whole(log[g_base_ops]));

    std::vector<Variant> choice(p, 0);  // by operation, for the pending ones
    auto build_and_check = [&] {
        Disk disk = g_base;
        for (size_t k = first; k < p; ++k)
            apply(disk, log[k], durable(k, p) ? whole(log[k]) : choice[k]);
        check(disk);
    };
    size_t states = 0;
    size_t recent = std::min(bounds.recent, pending.size());
    std::vector<size_t> crossed(pending.end() - static_cast<long>(recent), pending.end());
    std::vector<std::vector<Variant>> options;
    for (size_t k : crossed)
        options.push_back(variants_of(log[k]));
    // The older pending operations all there, then (if any) all missing;
    // the recent ones in every combination of their variants.
    for (int older_there = 1; older_there >= 0; --older_there) {
        if (older_there == 0 && pending.size() == recent)
            break;
        for (size_t i = 0; i + recent < pending.size(); ++i)
            choice[pending[i]] = older_there ? whole(log[pending[i]]) : 0;
        std::vector<size_t> pick(recent, 0);
        for (;;) {
            for (size_t i = 0; i < recent; ++i)
                choice[crossed[i]] = options[i][pick[i]];
            build_and_check();
            ++states;
            size_t i = 0;
            while (i < recent && ++pick[i] == options[i].size())
                pick[i++] = 0;
            if (i == recent)
                break;
        }
    }
    // Beyond the bound: every pending operation drawn at random.
    if (pending.size() > recent) {
        for (size_t s = 0; s < bounds.samples; ++s) {
            for (size_t k : pending) {
                std::vector<Variant> v = variants_of(log[k]);
                choice[k] = v[random() % v.size()];
            }
            build_and_check();
            ++states;
        }
    }
    return states;
}
