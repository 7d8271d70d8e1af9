// The managed state of the portal commands: the one CitiusClient behind a FIFO
// single-permit lock, so that portal traffic is strictly serial.
#pragma once

#include <utility>

#include "citius/client.hpp"
#include "runtime/tasks.hpp"

namespace citius {

class CitiusState {
 public:
  CitiusState(CitiusClient client, runtime::TaskPool& tasks) : client_(std::move(client)), strand_(tasks.make_strand()) {}

  // Runs job(client) on the task pool once every earlier job has finished, in the order of
  // the calls: the job holds the lock from its start to its return. A waiting job holds no
  // worker. A job that throws is dropped with what it captured (a reply channel it owns then
  // rejects its call); the lock passes on.
  template <class F>
  void with_client(F&& job) {
    asio::post(strand_, [this, job = std::forward<F>(job)]() mutable {
      try {
        job(client_);
      } catch (...) {
      }
    });
  }

 private:
  CitiusClient client_;
  runtime::TaskPool::Strand strand_;
};

}  // namespace citius
