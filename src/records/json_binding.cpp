#include "records/json_binding.h"

#include <cfloat>
#include <cmath>

namespace qm::json {

Status read_unsigned(Reader& r, std::uint64_t& out, std::uint64_t max, std::string_view expecting) {
    Number n;
    if (auto s = r.read_number(n, expecting); !s) return s;
    switch (n.kind) {
        case Number::Kind::unsigned_integer:
            if (n.u > max) return fail(r.fix(invalid_value(describe_number(n), expecting)));
            out = n.u;
            return {};
        case Number::Kind::negative_integer:
            return fail(r.fix(invalid_value(describe_number(n), expecting)));
        case Number::Kind::floating: break;
    }
    return fail(r.fix(invalid_type(describe_number(n), expecting)));
}

Status read_signed(Reader& r, std::int64_t& out, std::int64_t min, std::int64_t max,
                   std::string_view expecting) {
    Number n;
    if (auto s = r.read_number(n, expecting); !s) return s;
    switch (n.kind) {
        case Number::Kind::unsigned_integer:
            if (n.u > static_cast<std::uint64_t>(max))
                return fail(r.fix(invalid_value(describe_number(n), expecting)));
            out = static_cast<std::int64_t>(n.u);
            return {};
        case Number::Kind::negative_integer:
            if (n.i < min) return fail(r.fix(invalid_value(describe_number(n), expecting)));
            out = n.i;
            return {};
        case Number::Kind::floating: break;
    }
    return fail(r.fix(invalid_type(describe_number(n), expecting)));
}

Status read_double(Reader& r, double& out, std::string_view expecting) {
    Number n;
    if (auto s = r.read_number(n, expecting); !s) return s;
    switch (n.kind) {
        case Number::Kind::unsigned_integer: out = static_cast<double>(n.u); break;
        case Number::Kind::negative_integer: out = static_cast<double>(n.i); break;
        case Number::Kind::floating: out = n.f; break;
    }
    return {};
}

Status read_float(Reader& r, float& out, std::string_view expecting) {
    double d = 0;
    if (auto s = read_double(r, d, expecting); !s) return s;
    // Round to nearest; beyond the largest float (by half a unit in the last place) the value
    // becomes infinite. A plain conversion of such a double would be undefined.
    const double limit = static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103);
    if (std::fabs(d) >= limit) {
        out = std::signbit(d) ? -INFINITY : INFINITY;
    } else if (std::fabs(d) > static_cast<double>(FLT_MAX)) {
        out = std::signbit(d) ? -FLT_MAX : FLT_MAX;
    } else {
        out = static_cast<float>(d);
    }
    return {};
}

Status read_unit_choice(Reader& r, std::span<const std::string_view> names, std::size_t& index) {
    auto c = r.peek();
    if (!c) return fail(r.peek_error(ErrorCode::EofWhileParsingValue));
    if (*c == '"') return r.read_variant_name(names, index);
    if (*c == '{') {
        if (auto s = r.enter(); !s) return s;
        r.eat();
        Status st = r.read_variant_name(names, index);
        if (st) st = r.parse_colon();
        if (st) st = r.read_null("unit");
        r.leave();
        if (!st) return st;
        auto close = r.peek();
        if (close == std::optional<std::uint8_t>('}')) {
            r.eat();
            return {};
        }
        if (close) return fail(r.error(ErrorCode::ExpectedSomeValue));
        return fail(r.error(ErrorCode::EofWhileParsingObject));
    }
    if (r.options().variant_index && *c >= '0' && *c <= '9')
        return r.read_variant_name(names, index);
    return fail(r.peek_error(ErrorCode::ExpectedSomeValue));
}

}  // namespace qm::json
