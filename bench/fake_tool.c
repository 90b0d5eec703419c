/* An instant stand-in for the power tools and the container start tool in
 * the sleep-sequence benchmark: it does nothing and succeeds. Linked
 * statically so that starting it costs no dynamic loading. */
int main(void)
{
    return 0;
}
