// The four bet functions, "userWallet" and "userAccount".
#include "extension/WagerinBridge.h"
#include "wagerin/WagerinJSON.h"

namespace wagerin_extension {
namespace {

enum class BetKind { Backed, Credit, Unbacked, UnbackedCredit };

// What differs between the bet functions as the script sees them. The pointers refer to string
// literals, so copies of the struct can be passed around freely.
struct BetFunction {
    const char* name;
    bool credit;  // takes a credit game id after the game id
    const char* successCode;
    const char* failureCode;
};

// Scripts listen for these exact codes. Each kind has its own success code, but both unbacked
// kinds share the failure code of the plain bet, so only the nonce tells their failures apart.
BetFunction describe(BetKind kind) {
    switch (kind) {
        case BetKind::Backed:
            return {"bet", false, "com.wagerin.bet.created", "com.wagerin.bet.errored"};
        case BetKind::Credit:
            return {"creditBet", true, "com.wagerin.credit_bet.created", "com.wagerin.credit_bet.errored"};
        case BetKind::Unbacked:
            return {"unbackedBet", false, "com.wagerin.unbacked_bet.created", "com.wagerin.bet.errored"};
        case BetKind::UnbackedCredit:
            return {"unbackedCreditBet", true, "com.wagerin.unbacked_credit_bet.created", "com.wagerin.bet.errored"};
    }
    // Reached only by a value outside the four enumerators.
    return {};
}

// Shared body of the four bet functions: reads the arguments, then passes the bet to the client
// with callbacks that turn the reply into an event.
RtValue placeBet(BetKind kind, RtContext ctx, uint32_t argc, RtValue argv[]) {
    // Looked up outside the guarded body because guarded() needs the name for its log.
    const BetFunction function = describe(kind);
    return guarded(function.name, [&]() -> RtValue {
        const uint32_t dataIndex = function.credit ? 2 : 1;
        const auto gameID = argument(argc, argv, 0);
        const auto creditGameID = function.credit ? argument(argc, argv, 1) : std::nullopt;
        const auto betData = argument(argc, argv, dataIndex);
        // For "bet" the data is at index 1 and the nonce at 2, so it needs 3 arguments; for
        // "creditBet" they are at 2 and 3, and it needs 4.
        const auto nonce = argc >= dataIndex + 2 ? argument(argc, argv, dataIndex + 1) : std::nullopt;
        // Without a client the bet is dropped and no event follows, not even a failure.
        if (!wagerin) return nullptr;

        const Reporter reporter(ctx, function.successCode, function.failureCode, nonce);
        try {
            // Parsed inside the try, so text that is not JSON reaches the script as a failure
            // event with its nonce, whereas the batch adders only log it.
            auto data = objectFromJSONString(betData);
            auto onComplete = reporter.onComplete();
            auto onFailure = reporter.onFailure();
            // Exactly one case runs, so data is moved from only once.
            switch (kind) {
                case BetKind::Backed:
                    wagerin->betForGame(gameID, std::move(data), onComplete, onFailure);
                    break;
                case BetKind::Credit:
                    wagerin->creditBetForGame(gameID, creditGameID, std::move(data), onComplete, onFailure);
                    break;
                case BetKind::Unbacked:
                    wagerin->unbackedBetForGame(gameID, std::move(data), onComplete, onFailure);
                    break;
                case BetKind::UnbackedCredit:
                    wagerin->unbackedCreditBetForGame(gameID, creditGameID, std::move(data), onComplete, onFailure);
                    break;
            }
        } catch (const std::exception& e) {
            reporter.raised(e);
        }
        return nullptr;
    });
}

// Shared body of the two user reads. The operation is a template parameter so that the lambdas
// below can take the handlers as auto.
template <typename Operation>
RtValue readUser(const char* name, RtContext ctx, const char* successCode, const char* failureCode,
                 Operation operation) {
    return guarded(name, [&]() -> RtValue {
        // As with bets, a call before the first authorize() ends without an event.
        if (!wagerin) return nullptr;
        const Reporter reporter(ctx, successCode, failureCode);
        try {
            operation(*wagerin, reporter.onComplete(), reporter.onFailure());
        } catch (const std::exception& e) {
            // Covers exceptions thrown while the request is being made; later failures arrive
            // through the failure handler.
            reporter.raised(e);
        }
        return nullptr;
    });
}

}  // namespace

RtValue bet(RtContext ctx, void*, uint32_t argc, RtValue argv[]) {
    return placeBet(BetKind::Backed, ctx, argc, argv);
}

// Takes the game id, the credit game id, the bet data as JSON text and an optional nonce.
RtValue creditBet(RtContext ctx, void*, uint32_t argc, RtValue argv[]) {
    return placeBet(BetKind::Credit, ctx, argc, argv);
}

RtValue unbackedBet(RtContext ctx, void*, uint32_t argc, RtValue argv[]) {
    return placeBet(BetKind::Unbacked, ctx, argc, argv);
}

RtValue unbackedCreditBet(RtContext ctx, void*, uint32_t argc, RtValue argv[]) {
    return placeBet(BetKind::UnbackedCredit, ctx, argc, argv);
}

// Script arguments are ignored, and no nonce is passed on, so two overlapping reads cannot be told
// apart by their events.
RtValue userWallet(RtContext ctx, void*, uint32_t, RtValue[]) {
    return readUser("userWallet", ctx, "com.wagerin.user.wallet", "com.wagerin.user.wallet.errored",
                    [](Wagerin& client, auto onComplete, auto onFailure) {
                        client.userWalletOnComplete(std::move(onComplete), std::move(onFailure));
                    });
}

RtValue userAccount(RtContext ctx, void*, uint32_t, RtValue[]) {
    return readUser("userAccount", ctx, "com.wagerin.user.account", "com.wagerin.user.account.errored",
                    [](Wagerin& client, auto onComplete, auto onFailure) {
                        client.userAccountOnComplete(std::move(onComplete), std::move(onFailure));
                    });
}

}  // namespace wagerin_extension
