// The resumable sender job driven from the test thread as the session loop would drive it (its
// messages taken one at a time, the receiver's answers given back), and the file send pacer.

#include <sys/stat.h>
#include <utime.h>

#include <thread>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "file_transport/file_send_pacer.h"
#include "file_transport/file_sender.h"
#include "test_files.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

std::string describe(const FileJobMessage& m) {
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, FileJobMessage::Message>) {
                const std::string text(reinterpret_cast<const char*>(v.bytes.data()),
                                       std::min<std::size_t>(v.bytes.size(), 12));
                if (text.starts_with("QMFILEC1"))
                    return fmt::format("chunk {} {}", load_u64_be(v.bytes.data() + 8),
                                       v.bytes.size() - kChunkHeaderBytes);
                if (text.starts_with("QMFILEO2")) return "offer";
                return std::string(text);
            } else if constexpr (std::is_same_v<V, FileJobMessage::Delivered>) {
                return fmt::format("delivered {}", v.size);
            } else if constexpr (std::is_same_v<V, FileJobMessage::ResumedFrom>) {
                return fmt::format("resumed {}", v.offset);
            } else if constexpr (std::is_same_v<V, FileJobMessage::AlreadySaved>) {
                return "already saved " + v.peer_text;
            } else {
                return "failed " + v.text;
            }
        },
        m.value);
}

// Runs the job for one entry on a thread of its own; the test is the session loop.
class Job {
public:
    Job(QueuedFile entry, std::shared_ptr<OutgoingFileQueue> queue) {
        auto [mtx, mrx] = make_channel<FileJobMessage>(1);
        auto [atx, arx] = make_channel<ResumeResult>(kAnswerCapacity);
        messages = std::move(mrx);
        answers = std::move(atx);
        thread_ = std::thread([entry = std::move(entry), queue, out = std::move(mtx),
                               in = std::move(arx)]() mutable {
            const Sender<FileJobMessage> o = std::move(out);
            const Receiver<ResumeResult> a = std::move(in);
            send_queued_file(entry, *queue, o, a);
        });
    }
    ~Job() {
        messages.close();
        answers.close();
        thread_.join();
    }

    // Takes messages until the job waits for an answer (nothing for 300 ms) or ends.
    Strings take() {
        Strings out;
        for (;;) {
            auto m = messages.receive_blocking_until(std::chrono::steady_clock::now() + 300ms);
            if (!m) {
                if (m.error() == ReceiveError::Closed) out.push_back("end");
                return out;
            }
            out.push_back(describe(*m));
        }
    }

    Receiver<FileJobMessage> messages;
    Sender<ResumeResult> answers;

private:
    std::thread thread_;
};

struct SenderCase {
    const char* name;
    TransferKind kind;
    std::vector<ResumeResult> answers;  // given in turn, each once the job waits
    Strings expected;
    bool stays_queued;
};

void PrintTo(const SenderCase& c, std::ostream* out) { *out << c.name; }

class ResumableSender : public testing::TestWithParam<SenderCase> {};

TEST_P(ResumableSender, FollowsTheReceiversAnswers) {
    const SenderCase& c = GetParam();
    test::TempFolder folder;
    test::write_file(folder / "f.bin", test::pattern_bytes(20000, 3));
    auto queue = std::make_shared<OutgoingFileQueue>();
    ASSERT_TRUE(queue->push_batch({folder / "f.bin"}, c.kind, DropTicket{}));
    Strings seen;
    {
        Job job(*queue->front(), queue);
        seen = job.take();
        for (const auto& a : c.answers) {
            ASSERT_TRUE(job.answers.try_send(a));
            const Strings more = job.take();
            seen.insert(seen.end(), more.begin(), more.end());
        }
        if (seen.empty() || seen.back() != "end") {
            // The link breaks while the job waits: it ends without a word.
            job.answers.close();
            const Strings more = job.take();
            seen.insert(seen.end(), more.begin(), more.end());
        }
    }
    EXPECT_EQ(seen, c.expected);
    EXPECT_EQ(queue->has_files(), c.stays_queued);
}

const Strings kChunks = {"chunk 0 8192", "chunk 8192 8192", "chunk 16384 3616", "QMFILEE1"};

Strings concat(std::initializer_list<Strings> parts) {
    Strings out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ResumableSender,
    testing::Values(
        SenderCase{"from_the_start", TransferKind::Ordinary,
                   {ResumeOffset{0}, ResumeSaved{"/x/f.bin"}},
                   concat({{"offer"}, kChunks, {"delivered 20000", "end"}}), false},
        SenderCase{"resumed_at_the_end", TransferKind::Ordinary,
                   {ResumeOffset{20000}, ResumeSaved{"/x/f.bin"}},
                   {"offer", "resumed 20000", "QMFILEE1", "delivered 20000", "end"}, false},
        SenderCase{"resumed_midway", TransferKind::Ordinary,
                   {ResumeOffset{16000}, ResumeSaved{"/x/f.bin"}},
                   {"offer", "resumed 16000", "chunk 16000 4000", "QMFILEE1", "delivered 20000", "end"},
                   false},
        SenderCase{"saved_already", TransferKind::Ordinary, {ResumeSaved{"/x/f (2).bin"}},
                   {"offer", "already saved /x/f (2).bin", "end"}, false},
        SenderCase{"rejected", TransferKind::Ordinary, {ResumeRejected{"нельзя"}},
                   {"offer", "QMFILEAB1", "failed нельзя", "end"}, false},
        SenderCase{"offset_past_the_end", TransferKind::Ordinary, {ResumeOffset{20001}},
                   {"offer", "QMFILEAB1", "failed Получено неверное смещение файла", "end"}, false},
        SenderCase{"offset_as_confirmation", TransferKind::Ordinary,
                   {ResumeOffset{0}, ResumeOffset{20000}},
                   concat({{"offer"}, kChunks,
                           {"QMFILEAB1", "failed Нет подтверждения записи файла", "end"}}),
                   false},
        SenderCase{"drop_that_fails", TransferKind::DropToPointer, {ResumeRejected{"нет"}},
                   {"QMDROPBEGIN2", "offer", "QMFILEAB1", "failed нет", "QMDROPEND1", "end"}, false},
        SenderCase{"link_lost_while_waiting", TransferKind::Ordinary, {},
                   {"offer", "end"}, true}),
    [](const testing::TestParamInfo<SenderCase>& info) { return std::string(info.param.name); });

TEST(PrepareOutgoingFile, HashesOnceAndNoticesAChangedFile) {
    test::TempFolder folder;
    const auto path = folder / "doc.txt";
    const Bytes data = test::pattern_bytes(5000, 9);
    test::write_file(path, data);
    auto entries = make_queued_files({path}, TransferKind::Ordinary, DropTicket{});
    ASSERT_TRUE(entries);
    const QueuedFile& entry = entries->front();
    EXPECT_EQ(entry.id.size(), 34u);
    EXPECT_TRUE(entry.id.starts_with("r-"));

    auto first = prepare_outgoing_file(entry);
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_EQ(first->offer.transfer_id, entry.id);
    EXPECT_EQ(first->offer.display_name, "doc.txt");
    EXPECT_EQ(first->offer.total_bytes, 5000u);
    EXPECT_EQ(first->offer.entry_count, 1u);
    EXPECT_EQ(first->offer.sha256, test::digest_of(data));
    // A copy of the entry (the next session's job) shares the preparation.
    const QueuedFile copy = entry;
    auto again = prepare_outgoing_file(copy);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->offer, first->offer);

    // Changed between two sessions: refused, never sent against the old digest.
    test::write_file(path, test::pattern_bytes(5001, 9));
    auto changed = prepare_outgoing_file(copy);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().text, "Файл изменился после начала передачи");

    auto folder_entry = make_queued_files({folder.path()}, TransferKind::Ordinary, DropTicket{});
    auto refused = prepare_outgoing_file(folder_entry->front());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "Можно отправлять только обычные файлы");
}

TEST(PrepareOutgoingFile, AnEmptyFileSendsItsOfferAndEndOnly) {
    test::TempFolder folder;
    test::write_file(folder / "empty", {});
    auto queue = std::make_shared<OutgoingFileQueue>();
    ASSERT_TRUE(queue->push_batch({folder / "empty"}, TransferKind::Ordinary, DropTicket{}));
    Job job(*queue->front(), queue);
    Strings seen = job.take();
    ASSERT_TRUE(job.answers.try_send(ResumeOffset{0}));
    for (auto s : job.take()) seen.push_back(s);
    ASSERT_TRUE(job.answers.try_send(ResumeSaved{"/x/empty"}));
    for (auto s : job.take()) seen.push_back(s);
    EXPECT_EQ(seen, (Strings{"offer", "QMFILEE1", "delivered 0", "end"}));
}

TEST(WaitTransferAck, TimesOutWithTheUsersText) {
    auto [tx, rx] = make_channel<ResumeResult>(kAnswerCapacity);
    auto r = wait_transfer_ack(rx, 50ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "ПК не подтвердил передачу");
    tx.close();
    auto closed = wait_transfer_ack(rx, 50ms);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().text, kBrokenPipeText);
}

// ---- the pacer ---------------------------------------------------------------------------

TEST(FileSendPacer, AdaptsToTheQueueingDelay) {
    FileSendPacer p;
    EXPECT_EQ(p.rate(), 524288u);
    p.on_rtt_sample(60);  // threshold 25 (60 / 3 is below it), no delay: one step up
    EXPECT_EQ(p.min_rtt_ms(), 60u);
    EXPECT_EQ(p.rate(), 655360u);
    p.on_rtt_sample(75);  // delay 15: above 12, not above 25: held
    EXPECT_EQ(p.rate(), 655360u);
    p.on_rtt_sample(100);  // delay 40: halved
    EXPECT_EQ(p.rate(), 327680u);
    p.on_rtt_sample(100);
    p.on_rtt_sample(100);  // 81920 would be below the floor
    EXPECT_EQ(p.rate(), 98304u);
    for (int i = 0; i < 40; ++i) p.on_rtt_sample(60);
    EXPECT_EQ(p.rate(), 3145728u);  // capped
    EXPECT_EQ(p.min_rtt_ms(), 60u);
    // A long base round trip raises the threshold: 300 / 3 = 100.
    FileSendPacer slow;
    slow.on_rtt_sample(300);
    slow.on_rtt_sample(390);  // delay 90: above 50, not above 100: held
    EXPECT_EQ(slow.rate(), 655360u);
}

TEST(FileSendPacer, SpacesChunksByTheEffectiveRate) {
    using namespace std::chrono;
    const auto t0 = FileSendPacer::Clock::now();
    FileSendPacer p(t0);
    EXPECT_EQ(p.next_send(), t0);
    // Below the shared-link limit the rate itself counts.
    p.schedule_chunk(8192, true, t0);
    EXPECT_EQ(duration_cast<microseconds>(p.next_send() - t0).count(), 15625);
    for (int i = 0; i < 40; ++i) p.on_rtt_sample(10);
    ASSERT_EQ(p.rate(), 3145728u);
    p.schedule_chunk(8192, true, t0);
    EXPECT_NEAR(duration<double>(p.next_send() - t0).count(), 8192.0 / 786432.0, 1e-6);
    p.schedule_chunk(8192, false, t0);
    EXPECT_NEAR(duration<double>(p.next_send() - t0).count(), 8192.0 / 3145728.0, 1e-6);
    p.reset(t0);
    EXPECT_EQ(p.rate(), 524288u);
    EXPECT_EQ(p.next_send(), t0);
}

}  // namespace
}  // namespace qm
