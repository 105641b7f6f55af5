#pragma once

#include <expected>
#include <utility>

// Early return of the error of an std::expected, converting it to the caller's error type.
#define VEK_CONCAT_INNER(a, b) a##b
#define VEK_CONCAT(a, b) VEK_CONCAT_INNER(a, b)

#define VEK_TRY(expr)                                                   \
    do {                                                                \
        if (auto&& vek_try_result_ = (expr); !vek_try_result_) {        \
            return std::unexpected(std::move(vek_try_result_).error()); \
        }                                                               \
    } while (0)

#define VEK_TRY_ASSIGN_IMPL(tmp, lhs, expr)             \
    auto tmp = (expr);                                  \
    if (!tmp) {                                         \
        return std::unexpected(std::move(tmp).error()); \
    }                                                   \
    lhs = std::move(*tmp)

// VEK_TRY_ASSIGN(auto x, f());  or  VEK_TRY_ASSIGN(x, f());
#define VEK_TRY_ASSIGN(lhs, expr) VEK_TRY_ASSIGN_IMPL(VEK_CONCAT(vek_try_tmp_, __LINE__), lhs, expr)
