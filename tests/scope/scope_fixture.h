// The scope's window (offscreen) against the virtual instrument on a pty
// of its own: each test has its own instrument, so tests run in parallel.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <memory>
#include <string>

#include "scope_window.h"
#include "virtual_instrument.h"

namespace scope_test {

// The counts per millivolt and the zero of the virtual instrument.
constexpr double kCountsPerMv = 8388608.0 / 5000.0;

class ScopeWindowTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }
    void TearDown() override {
        window_.reset();
        sim_.reset();
    }

    void startSim(q417sim::SimOptions options = {}) {
        sim_ = std::make_unique<q417sim::VirtualInstrument>(options);
        ASSERT_TRUE(sim_->start());
    }

    void openWindow() {
        window_ = std::make_unique<q417scope::ScopeWindow>();
        window_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    }

    q417scope::ScopeOptions options(double seconds) const {
        q417scope::ScopeOptions o;
        o.port = sim_->slavePath();
        o.interval = 1.0 / 60;
        o.seconds = seconds;
        return o;
    }

    // Runs the window's command-line mode to its end; the exit status.
    int run(const q417scope::ScopeOptions& o, int deadlineMs = 30000) {
        QSignalSpy done(window_.get(), &q417scope::ScopeWindow::finished);
        std::string error;
        if (!window_->runFromOptions(o, &error)) {
            ADD_FAILURE() << error;
            return -1;
        }
        if (!done.wait(deadlineMs)) {
            ADD_FAILURE() << "the run did not end within " << deadlineMs << " ms";
            return -1;
        }
        lastError_ = done.at(0).at(2).toString();
        lastJson_ = done.at(0).at(1).toString();
        return done.at(0).at(0).toInt();
    }

    // Waits in the event loop until pred holds; false at the deadline.
    template <typename Pred>
    bool waitFor(Pred pred, int timeoutMs = 15000) {
        return QTest::qWaitFor(pred, timeoutMs);
    }

    size_t runRecords() const { return window_->history().size() - window_->runStart(); }

    // A run of `slots` slots of instrument time (--seconds) holds a record
    // at each slot below it but those the library counts lost: on a loaded
    // machine the instrument, starved of time, may send a record in pieces,
    // which the library drops. Each record at a slot of its own within it.
    void expectRunOfSlots(int64_t slots) const {
        const auto& h = window_->history();
        for (size_t i = window_->runStart(); i < h.size(); ++i) {
            ASSERT_LT(h.slot(i) - window_->runBase(), slots) << "record " << i;
            if (i > window_->runStart()) {
                ASSERT_GT(h.slot(i), h.slot(i - 1)) << "record " << i;
            }
        }
        // The run's end is the first record at or past its last slot; one
        // past it is not kept but counts the records lost before it.
        const int64_t lost = window_->connection().recordsLost();
        EXPECT_GE(static_cast<int64_t>(runRecords()) + lost, slots);
        EXPECT_LE(lost, slots / 20) << "more records lost than a loaded machine explains";
    }

    QTemporaryDir dir_;
    std::unique_ptr<q417sim::VirtualInstrument> sim_;
    std::unique_ptr<q417scope::ScopeWindow> window_;
    QString lastError_, lastJson_;
};

}  // namespace scope_test
