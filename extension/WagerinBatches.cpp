// The batch functions: "createBatchRequest", the four adders and "runBatch".
#include "extension/WagerinBridge.h"
#include "platform/core/log.h"
#include "wagerin/WagerinJSON.h"
#include "wagerin/WagerinSettings.h"

namespace wagerin_extension {
namespace {

// One batch at a time: every "createBatchRequest" replaces batch "0".
const std::string kBatchID = std::to_string(0);

enum class BatchBetKind { Backed, Credit, Unbacked, UnbackedCredit };

// The four adders share this body. Arguments are batch id, game id, the credit game id for the two
// credit kinds only, bet data and an optional request name. Each path returns null, so a script
// cannot tell from the result whether an entry was added.
RtValue addBatchBet(const char* name, BatchBetKind kind, uint32_t argc, RtValue argv[]) {
    return guarded(name, [&]() -> RtValue {
        const bool credit = kind == BatchBetKind::Credit || kind == BatchBetKind::UnbackedCredit;
        // The credit game id moves the bet data along by one: index 3 for batchCreditBet, index 2
        // for batchBet.
        const uint32_t dataIndex = credit ? 3 : 2;
        const auto batchID = argument(argc, argv, 0);
        const auto gameID = argument(argc, argv, 1);
        const auto creditGameID = credit ? argument(argc, argv, 2) : std::nullopt;
        const auto betData = argument(argc, argv, dataIndex);
        // The name follows the data, so batchBet needs at least 4 arguments to have one (2 + 2,
        // read at index 3) and batchCreditBet at least 5.
        const auto requestName = argc >= dataIndex + 2 ? argument(argc, argv, dataIndex + 1) : std::nullopt;

        auto batch = findBatch(batchID);
        if (!batch) return nullptr;
        WagerinJSONRef data;
        try {
            // When parsing yields no object but does not throw, data stays null and the entry is
            // still offered to the batch; only an exception stops the call here.
            if (auto object = objectFromJSONString(betData)) data = std::make_shared<nlohmann::json>(std::move(*object));
        } catch (const std::exception&) {
            platform::log(std::string("ANE: ") + name + ": the bet data is not JSON text, no request added to batch " +
                          *batchID);
            return nullptr;
        }
        WagerinBatchEntryRef added;
        switch (kind) {
            case BatchBetKind::Backed:
                added = batch->betForGame(gameID, data, requestName);
                break;
            case BatchBetKind::Credit:
                added = batch->creditBetForGame(gameID, creditGameID, data, requestName);
                break;
            case BatchBetKind::Unbacked:
                added = batch->unbackedBetForGame(gameID, data, requestName);
                break;
            case BatchBetKind::UnbackedCredit:
                added = batch->unbackedCreditBetForGame(gameID, creditGameID, data, requestName);
                break;
        }
        if (!added) {
            platform::log(std::string("ANE: ") + name +
                          ": a game id is not a valid URL path segment, no request added to batch " + *batchID);
        }
        return nullptr;
    });
}

}  // namespace

RtValue createBatchRequest(RtContext, void*, uint32_t, RtValue[]) {
    return guarded("createBatchRequest", [&]() -> RtValue {
        BatchRegistry& registry = createBatchRegistryOnce();
        // The batch gets the client current at this moment, which is null before the first
        // authorize. Replacing the global later does not change what was passed here, so a script
        // must create a new batch after authorizing.
        registry[kBatchID] = WagerinBatchRequest::initWithWagerin(wagerin);
        return newString(kBatchID);
    });
}

RtValue batchBet(RtContext, void*, uint32_t argc, RtValue argv[]) {
    return addBatchBet("batchBet", BatchBetKind::Backed, argc, argv);
}

RtValue batchCreditBet(RtContext, void*, uint32_t argc, RtValue argv[]) {
    return addBatchBet("batchCreditBet", BatchBetKind::Credit, argc, argv);
}

RtValue batchUnbackedBet(RtContext, void*, uint32_t argc, RtValue argv[]) {
    return addBatchBet("batchUnbackedBet", BatchBetKind::Unbacked, argc, argv);
}

RtValue batchUnbackedCreditBet(RtContext, void*, uint32_t argc, RtValue argv[]) {
    return addBatchBet("batchUnbackedCreditBet", BatchBetKind::UnbackedCredit, argc, argv);
}

RtValue runBatch(RtContext ctx, void*, uint32_t argc, RtValue argv[]) {
    return guarded("runBatch", [&]() -> RtValue {
        const auto batchID = argument(argc, argv, 0);
        auto batch = findBatch(batchID);
        // An unknown batch id ends the call without any status event, unlike a missing client
        // below.
        if (!batch) return nullptr;
        const Reporter reporter(ctx, "com.wagerin.batch.complete", "com.wagerin.user.batch.errored", std::nullopt,
                                batchID);
        if (!batch->wagerin()) {
            reporter.failed(libraryError(WagerinErrorNotAuthorized,
                                         "The batch was made before any authorization and has no client"));
            return nullptr;
        }
        try {
            // The outcome arrives through the reporter's callbacks, not the return value. The
            // batch stays in the registry afterwards, until createBatchRequest replaces it.
            batch->runBatchOnComplete(reporter.onComplete(), reporter.onFailure());
        } catch (const std::exception& e) {
            // Caught here because guarded would only log the exception, leaving the script waiting
            // for an event.
            reporter.raised(e);
        }
        return nullptr;
    });
}

}  // namespace wagerin_extension
